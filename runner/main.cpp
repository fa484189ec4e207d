// neb-host: loads the connector plug-in like the NEB host does and drives it
// from a script of JSON lines, with the host's state kept in a JSON file.
//
//   neb-host --plugin PATH --host HOST.json [--script FILE] [--log FILE]
//            [--trace-commands FILE] [--no-app]
//   neb-host --help | --version
#include "host_state.h"
#include "line_sink.h"
#include "runner_backend.h"
#include "script_runner.h"

#include "neb/hostbackend.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QPluginLoader>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <memory>

using namespace runner;

namespace {

// Goes to standard output for --help and to standard error after a bad command line. The option
// list is plain text: a change in parseOptions has to be repeated here by hand.
const char kUsage[] =
    "usage: neb-host --plugin PATH --host HOST.json [--script FILE] [--log FILE]\n"
    "                [--trace-commands FILE] [--no-app]\n"
    "       neb-host --help | --version\n"
    "Loads the plug-in as the NEB host does and runs the script (JSON lines; standard input\n"
    "without --script) against it, one op per line; each op prints one JSON line on standard\n"
    "output with \"op\" and \"result\".\n"
    "\n"
    "Options:\n"
    "  --plugin PATH           the plug-in library to load (libcumulocity.so)\n"
    "  --host HOST.json        the host's state; host calls that change it are written back\n"
    "  --script FILE           the script (default: standard input)\n"
    "  --log FILE              log lines, one JSON object each: time (UTC, ISO 8601), level,\n"
    "                          source (debug and info only), message (default: standard error)\n"
    "  --trace-commands FILE   every shell command: command, flag, exitCode, output, durationMs\n"
    "  --no-app                run without a QCoreApplication (no event loop)\n"
    "  --help, --version       this text; the version\n"
    "\n"
    "Script ops (members besides \"op\"):\n"
    "  {\"op\":\"init\"}                     the plug-in's init: registers devices and items\n"
    "  {\"op\":\"stop\"}                     the plug-in's stop\n"
    "  {\"op\":\"drain\"}                    waits until the queued deferred jobs ran\n"
    "  {\"op\":\"unload\"}                   destroys the plug-in object; the next op loads it again\n"
    "  {\"op\":\"sleep\",\"ms\":N}             lets the event loop run for N milliseconds\n"
    "  {\"op\":\"read\",\"device\":ID}         readData; prints lastError and dataItems\n"
    "  {\"op\":\"write\",\"device\":ID,\"items\":[ITEM,...]}\n"
    "                                    writeData; ITEM: item (uid text or id number), value\n"
    "                                    (text or number), sourceDevice {name, address},\n"
    "                                    sourceItem {name}, sourcePlugin {pluginName},\n"
    "                                    mappingId, mappingSelector\n"
    "  {\"op\":\"configure\",\"device\":{...}}  replaces the given members of the device of that id\n"
    "  {\"op\":\"parallel\",\"scripts\":[[OP,...],...]}\n"
    "                                    each list on a thread of its own, all at once (no\n"
    "                                    parallel or unload inside)\n"
    "\n"
    "Host file (one JSON object):\n"
    "  uuid, defaultDeviceName (text), pluginId (number), logSource (text),\n"
    "  settings {name: text} (e.g. plugin_directory),\n"
    "  devices [{id, name, address, lastError, settings {name: text},\n"
    "            items [{id, uid, name, description, unit, enabled, accessMode,\n"
    "                    settings {name: text}, mappings [{id, kind, selector, values}]}]}],\n"
    "  files [{id, name, description, fileName}],\n"
    "  plugin {...} (written by the runner: what the plug-in registered)\n";

// An empty path means the option was not given; main then falls back to standard input, standard
// error or no trace.
struct Options {
    QString pluginPath;
    QString hostPath;
    QString scriptPath;
    QString logPath;
    QString tracePath;
    bool noApp = false;
    bool help = false;
    bool version = false;
};

// Accepts both "--host FILE" and "--host=FILE"; a repeated option keeps its last value. Parsing
// stops at the first bad argument, so --help next to an unknown argument still fails.
bool parseOptions(int argc, char **argv, Options *options, QString *error)
{
    for (int i = 1; i < argc; ++i) {
        QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument == QLatin1String("--no-app")) {
            options->noApp = true;
            continue;
        }
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            options->help = true;
            continue;
        }
        if (argument == QLatin1String("--version")) {
            options->version = true;
            continue;
        }
        QString value;
        bool hasValue = false;
        // Splits at the first equals sign only, so --log=a=b gives the value "a=b". The flags
        // above are matched whole, so --no-app=1 gets here and ends as an unknown argument.
        const int equals = argument.indexOf(QLatin1Char('='));
        if (argument.startsWith(QLatin1String("--")) && equals > 0) {
            value = argument.mid(equals + 1);
            argument = argument.left(equals);
            hasValue = true;
        }
        QString *target = nullptr;
        if (argument == QLatin1String("--plugin"))
            target = &options->pluginPath;
        else if (argument == QLatin1String("--host"))
            target = &options->hostPath;
        else if (argument == QLatin1String("--script"))
            target = &options->scriptPath;
        else if (argument == QLatin1String("--log"))
            target = &options->logPath;
        else if (argument == QLatin1String("--trace-commands"))
            target = &options->tracePath;
        if (!target) {
            *error = QStringLiteral("unknown argument \"%1\"").arg(argument);
            return false;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                *error = QStringLiteral("%1 needs a value").arg(argument);
                return false;
            }
            // Takes the next argument whatever it looks like and steps past it: in "--log
            // --no-app" the log path is "--no-app" and the flag stays unset.
            value = QString::fromLocal8Bit(argv[++i]);
        }
        // Empty stands for "not given" later on, so "--log=" is refused here instead of quietly
        // falling back to standard error.
        if (value.isEmpty()) {
            *error = QStringLiteral("%1 needs a non-empty value").arg(argument);
            return false;
        }
        *target = value;
    }
    // Help and version do no work on the plug-in, so the two required paths are demanded only
    // after this point.
    if (options->help || options->version)
        return true;
    if (options->pluginPath.isEmpty()) {
        *error = QStringLiteral("--plugin PATH is required");
        return false;
    }
    if (options->hostPath.isEmpty()) {
        *error = QStringLiteral("--host HOST.json is required");
        return false;
    }
    return true;
}

// Ends the event loop ahead of jobs still queued: a high-priority event to
// an object of the application thread.
class LoopQuitter : public QObject {
public:
    // Compared only with events delivered to a LoopQuitter, so other objects may use the same
    // number for events of their own.
    static constexpr QEvent::Type kQuit = QEvent::User;

protected:
    bool event(QEvent *event) override
    {
        if (event->type() != kQuit)
            return QObject::event(event);
        QCoreApplication::exit(0);
        return true;
    }
};

} // namespace

int main(int argc, char **argv)
{
    Options options;
    QString error;
    // A bad command line ends with 2 and the usage text; an input, log or plug-in that cannot be
    // opened ends with 1.
    if (!parseOptions(argc, argv, &options, &error)) {
        reportError(error);
        fputs(kUsage, stderr);
        return 2;
    }
    if (options.help) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (options.version) {
        // Joined by the compiler, so NEB_VERSION has to be a string literal.
        fputs("neb-host " NEB_VERSION "\n", stdout);
        return 0;
    }

    // All input is checked before the plug-in is loaded.
    QFile script;
    QString scriptName;
    if (options.scriptPath.isEmpty()) {
        scriptName = QStringLiteral("<stdin>");
        if (!script.open(stdin, QIODevice::ReadOnly)) {
            reportError(QStringLiteral("cannot read the script from standard input"));
            return 1;
        }
    } else {
        scriptName = options.scriptPath;
        script.setFileName(options.scriptPath);
        if (!script.open(QIODevice::ReadOnly)) {
            reportError(options.scriptPath + QStringLiteral(": cannot read script: ")
                        + script.errorString());
            return 1;
        }
    }

    // Read ahead of opening the log and trace files, because opening truncates them: a bad host
    // file leaves the logs of an earlier run intact.
    HostState state;
    if (!state.load(options.hostPath, &error)) {
        reportError(error);
        return 1;
    }

    LineSink log(stderr);
    if (!options.logPath.isEmpty() && !log.open(options.logPath, &error)) {
        reportError(error);
        return 1;
    }
    // Starts without a stream. isOpen() then tells whether a trace was asked for, and the backend
    // gets a null pointer when it was not.
    LineSink trace;
    if (!options.tracePath.isEmpty() && !trace.open(options.tracePath, &error)) {
        reportError(error);
        return 1;
    }
    LineSink output(stdout);

    // Installed before the plug-in is loaded, so every host service the
    // plug-in reaches, from its first call on, is this runner's.
    RunnerBackend backend(&state, &log, trace.isOpen() ? &trace : nullptr);
    // Hands over the address of a local object, so it has to be withdrawn before main returns.
    neb::setBackend(&backend);

    int exitCode = 0;
    {
        // Declared first in this block and therefore destroyed last, after host and loader. It
        // stays null with --no-app, and host is then given a null application.
        std::unique_ptr<QCoreApplication> application;
        if (!options.noApp)
            application = std::make_unique<QCoreApplication>(argc, argv);

        QPluginLoader loader(options.pluginPath);
        PluginHost host(&loader, options.pluginPath, application.get());
        // Asked for once before the script starts, so a library that cannot be loaded gives exit
        // code 1 without a script line being run. Control still goes on to the teardown and save
        // below.
        if (!host.plugin(&error)) {
            reportError(error);
            exitCode = 1;
        } else {
            ScriptRunner runner(&state, &host, &output);
            if (application) {
                // The application thread runs the event loop (and with it the
                // plug-in's deferred jobs); the script calls come from another
                // thread, as the host's calls do.
                LoopQuitter quitter;
                // Set by the caller thread and read only after wait() has returned, when the
                // script's result is sure to be stored.
                std::atomic<int> scriptResult{0};
                std::unique_ptr<QThread> caller(QThread::create([&]() {
                    scriptResult = runner.run(&script, scriptName);
                    // Posted instead of calling exit() directly: a short script may finish before
                    // exec() starts, and an exit() made then would be lost, while a posted event
                    // stays queued until the loop runs. Qt takes ownership of the event and
                    // deletes it after delivery.
                    QCoreApplication::postEvent(&quitter, new QEvent(LoopQuitter::kQuit),
                                                Qt::HighEventPriority);
                }));
                caller->start();
                application->exec();
                // The loop can end while the caller thread is still leaving its lambda. The lambda
                // refers to locals of this block, and a QThread must not be destroyed while
                // running, so the thread has to finish first.
                caller->wait();
                exitCode = scriptResult;
            } else {
                // Runs on the main thread, with no event loop beside it.
                exitCode = runner.run(&script, scriptName);
            }
        }
        // The plug-in object goes before the application object.
        host.destroy();
        // Reached after a failed load or script too, so state changed up to then is still written.
        // A failed save turns exit code 0 into 1 but does not hide an earlier failure code.
        if (!state.saveIfChanged(&error)) {
            reportError(error);
            if (exitCode == 0)
                exitCode = 1;
        }
    }
    // Comes after the block, so the plug-in, loader and application are torn down with the backend
    // still installed, and before backend itself is destroyed, so no pointer to it is left behind.
    neb::setBackend(nullptr);
    return exitCode;
}
