// The program's version, the one definition of build::programVersion.
#include "common/build_config.h"

namespace vellik::build {

const char* const programVersion = VELLIK_VERSION;

}  // namespace vellik::build
