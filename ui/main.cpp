// The program: the application, the main window, the message loop.
#include "uMainForm.h"
#include "uSignalHandler.h"
#include "uVersion.h"

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace {

const char* const Usage =
    "Usage: vornik [options]\n"
    "Impedance meter: measures inductors, capacitors and resistors wired in series\n"
    "with a reference resistor between a stereo sound card's output and inputs.\n"
    "Without sound hardware it runs on a built-in simulated sound card.\n"
    "\n"
    "  -h, --help     print this text and exit\n"
    "  --version      print the program's version and exit\n"
    "\n"
    "Qt's own options (for example -platform offscreen) are accepted as well.\n"
    "The settings are kept in vornik.ini next to the program, or in\n"
    "~/.config/vornik/vornik.ini when that folder is not writable or is where\n"
    "programs are installed (/usr/bin and the like).\n";

// Qt's own options as Qt's application classes take them ("-platform
// offscreen", "--platform offscreen", "-style=Fusion"), the platform
// plugins' included; Values holds those that are followed by a value.
const char* const QtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};
const char* const QtValues[] = {"platform",        "platformpluginpath",
                                "platformtheme",   "plugin",
                                "qwindowgeometry", "qwindowicon",
                                "qwindowtitle",    "session",
                                "display",         "geometry",
                                "style",           "stylesheet",
                                "qmljsdebugger",   "name",
                                "title",           "icon",
                                "visual"};

bool OneOf(const std::string& Name, const char* const* Begin, const char* const* End)
{
    return std::any_of(Begin, End, [&Name](const char* N) { return Name == N; });
}

// Arg is one of Qt's options; TakesValue when the next argument is its value.
bool IsQtOption(const char* Arg, bool& TakesValue)
{
    TakesValue = false;
    if (Arg[0] != '-')
        return false;
    std::string Name = Arg + (Arg[1] == '-' ? 2 : 1);
    const std::size_t Equals = Name.find('=');
    if (Equals != std::string::npos)
        return OneOf(Name.substr(0, Equals), std::begin(QtValues), std::end(QtValues));
    if (OneOf(Name, std::begin(QtFlags), std::end(QtFlags)))
        return true;
    TakesValue = OneOf(Name, std::begin(QtValues), std::end(QtValues));
    return TakesValue;
}

int Refuse(const char* Arg)
{
    std::fprintf(stderr, "vornik: unknown option: %s (see --help)\nUsage: vornik [options]\n", Arg);
    return 2;
}

// Answers --help and --version and refuses what is neither ours nor Qt's,
// before any window or display is needed: the exit code, or -1 to go on.
int CheckOptions(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("vornik " VORNIK_VERSION "\n", stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        bool TakesValue = false;
        if (!IsQtOption(argv[i], TakesValue))
            return Refuse(argv[i]);
        if (TakesValue)
            ++i;
    }
    return -1;
}

} // namespace

int main(int argc, char* argv[])
{
    if (const int Code = CheckOptions(argc, argv); Code >= 0)
        return Code;

    QApplication App(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vornik"));
    QApplication::setApplicationVersion(QStringLiteral(VORNIK_VERSION));
    // Lets the desktop match the window with its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(VORNIK_APP_ID));

    // Whatever Qt did not take (an option of another platform's plugin) is
    // not an option of this program either.
    if (argc > 1)
        return Refuse(argv[1]);

    TfmLCR fmLCR;
    fmLCR.show();

    // SIGINT and SIGTERM close as the two close requests do: settings
    // written and channels freed first, then the program ends.
    TTerminationSignals Signals;
    QObject::connect(&Signals, &TTerminationSignals::Requested, &fmLCR, &TfmLCR::CloseInOrder);
    return QApplication::exec();
}
