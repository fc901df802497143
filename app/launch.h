// Start-up settings of the control app: its command line, their defaults and
// the name under which the one running copy is reachable.
#pragma once

#include <QString>
#include <QStringList>

namespace quillmere {

// The app's version; also the version spoken in the single-instance handover.
inline constexpr char version[] = QUILLMERE_VERSION;

// What the window needs to reach the uploader.
struct Launch {
    QString address;      // host and port of the uploader's local API
    QString stateFolder;  // where the control token lies
    QString origin;       // the site's origin, for the records page
    QString program;      // the uploader program, run by "Install"
};

struct Options {
    bool tray = false;  // start with the tray icon only
    Launch launch;
};

// Reads the five options from the process arguments (the first is the
// program). A present option gives its last value unchanged, even an empty
// one; an absent one its default. Parse errors are ignored.
Options parseOptions(const QStringList& arguments);

// The defaults of the options, in the order of Launch's fields.
QString defaultStateFolder();
QString defaultProgram();

// "orvane-quillmere-" + USER, or USERNAME when USER is not set at all.
QString instanceName();

// Where the single-instance socket lives: the user's runtime folder
// (XDG_RUNTIME_DIR) when it is the user's own and closed to others;
// otherwise a folder of the user's own in the temporary folder, made with
// mode 0700. Empty when neither can be had.
QString instanceFolder();

// The socket's full path: instanceFolder() joined with instanceName(), or
// the bare name (the system's default place) when there is no folder.
QString instancePath();

}  // namespace quillmere
