// Settling on one game folder: the one named, the one saved, the one found,
// or the one the user picks, asked again with the reason until it is usable.
#pragma once

#include <string>

#include "common/error.h"

namespace vellik {

// The user dismissed the folder picker ("installation cancelled").
extern const ErrorTag errSelectionCancelled;

// Whether chooseInstall may ask with the folder picker, or must name the
// problem instead (a command run from a script or a terminal).
enum class Asking { picker, never };

// The game folder's root: explicit (the --wow option) when not empty, else
// saved, else the one usable client the usual places hold; the picker
// otherwise, or with Asking::never an error that says what to give.
Result<std::string> chooseInstall(const std::string& explicitFolder, const std::string& saved,
                                  Asking asking = Asking::picker);

// Asks with the picker until a folder with a usable client is chosen (its
// root) or the user cancels; each new prompt tells what was wrong before.
Result<std::string> pickInstall(const std::string& initial, const std::string& reason);

// One run of the picker with reason and the hint as its prompt.
Result<std::string> selectGameFolder(const std::string& initial, const std::string& reason);

// Which folder to choose, naming the contract's client folders.
std::string pickerHint();

}  // namespace vellik
