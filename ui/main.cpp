// The program: the application, the main window, the message loop.
#include "uMainForm.h"
#include "uSignalHandler.h"
#include "uVersion.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication App(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vornik"));
    QApplication::setApplicationVersion(QStringLiteral(VORNIK_VERSION));

    TfmLCR fmLCR;
    fmLCR.show();

    // SIGINT and SIGTERM close as the two close requests do: settings
    // written and channels freed first, then the program ends.
    TTerminationSignals Signals;
    QObject::connect(&Signals, &TTerminationSignals::Requested, &fmLCR, &TfmLCR::CloseInOrder);
    return QApplication::exec();
}
