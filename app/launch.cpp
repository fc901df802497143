#include "launch.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {

QString defaultStateFolder() {
#ifdef Q_OS_MACOS
    return QDir::homePath() + "/Library/Application Support/orvane-vellik";
#else
    // The uploader's own state folder on Linux: $XDG_CONFIG_HOME or ~/.config.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = QDir::homePath() + "/.config";
    return config + "/orvane-vellik";
#endif
}

QString defaultProgram() {
    return QCoreApplication::applicationDirPath() + "/orvane-vellik";
}

Options parseOptions(const QStringList& arguments) {
    QCommandLineParser parser;
    QCommandLineOption tray("tray", "Start with the tray icon only.");
    QCommandLineOption api("api", "Program API address.", "address");
    QCommandLineOption state("state", "Program state folder.", "folder");
    QCommandLineOption origin("origin", "Site origin.", "url");
    QCommandLineOption program("program", "Vellik program.", "file");
    parser.addOptions({tray, api, state, origin, program});
    // A bad command line is neither reported nor fatal: what was recognised counts.
    (void)parser.parse(arguments);

    auto value = [&](const QCommandLineOption& option, const QString& fallback) {
        QStringList values = parser.values(option);
        return values.isEmpty() ? fallback : values.last();
    };
    Options options;
    options.tray = parser.isSet(tray);
    options.launch.address = value(api, "127.0.0.1:47930");
    options.launch.stateFolder = value(state, defaultStateFolder());
    options.launch.origin = value(origin, QUILLMERE_ORIGIN);
    options.launch.program = value(program, defaultProgram());
    return options;
}

QString instanceName() {
    const char* variable = qEnvironmentVariableIsSet("USER") ? "USER" : "USERNAME";
    return "orvane-quillmere-" + qEnvironmentVariable(variable);
}

namespace {

// A folder only this user may enter: its own, not a link, no rights for others.
bool privateFolder(const QString& path) {
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

}  // namespace

QString instanceFolder() {
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && privateFolder(runtime)) return runtime;
    QString own = QDir::tempPath() + "/orvane-quillmere-" + QString::number(::getuid());
    // An existing folder of that name counts only when it passes the same test.
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    return privateFolder(own) ? own : QString();
}

QString instancePath() {
    QString folder = instanceFolder();
    return folder.isEmpty() ? instanceName() : folder + "/" + instanceName();
}

}  // namespace quillmere
