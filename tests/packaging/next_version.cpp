// The version of the next release, for the upgrade tests' newer build: this
// program is the uploader with this definition linked in place of the
// library's own.
#include "common/build_config.h"

namespace vellik::build {

const char* const programVersion = VELLIK_NEXT_VERSION;

}  // namespace vellik::build
