// The program: the application, the main window, the message loop.
#include "uMainForm.h"
#include "uSignalHandler.h"
#include "uVersion.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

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

} // namespace

int main(int argc, char* argv[])
{
    // --help and --version answer before any window or display is needed.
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

    QApplication App(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vornik"));
    QApplication::setApplicationVersion(QStringLiteral(VORNIK_VERSION));
    // Lets the desktop match the window with its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(VORNIK_APP_ID));

    // Whatever Qt did not take is not an option of this program.
    for (int i = 1; i < argc; ++i) {
        std::fprintf(stderr, "vornik: unknown option: %s (see --help)\n", argv[i]);
        return 2;
    }

    TfmLCR fmLCR;
    fmLCR.show();

    // SIGINT and SIGTERM close as the two close requests do: settings
    // written and channels freed first, then the program ends.
    TTerminationSignals Signals;
    QObject::connect(&Signals, &TTerminationSignals::Requested, &fmLCR, &TfmLCR::CloseInOrder);
    return QApplication::exec();
}
