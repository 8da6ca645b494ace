// TfmLCR: the program's one window. It owns the output channel and the input
// channel (made by the delayed start-up, freed at the first close request),
// shows the controls, the drawing of the measuring circuit, the chart and the
// message log, reads and writes the settings file, and is the view of the run
// control, which decides everything about runs.
//
// GUI thread only. The controls are public members named as the window's
// event bindings know them, so that tests can drive the window with clicks.
#pragma once

// The run view first: Qt's X11 header declares a global "Display", which
// the view's parameter names would otherwise shadow.
#include "uRunView.h"

#include "uChart.h"
#include "uCommon.h"
#include "uComparatorPanel.h"
#include "uDeviceLock.h"
#include "uEstimate.h"
#include "uReadingsRecorder.h"
#include "uReadoutPanel.h"
#include "uRefResistor.h"
#include "uScpiServer.h"
#include "uShapes.h"
#include "uSoundBackend.h"
#include "uSpeedClass.h"
#include "uToneSet.h"
#include "uToneTable.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class TSignalIn;
class TSignalOut;
class TRunControl;
class TRunInstrument;

// Where the window keeps its files.
struct TFormFiles
{
    std::string Settings; // the settings file (".ini")
    std::string Report;   // the mixer structure report (".txt")
    // The channel corrections (".cal"); empty: beside the settings file.
    std::string Corrections;
};

class TfmLCR : public QWidget, public TRunView
{
    Q_OBJECT
public:
    // Files: the settings file and the report; empty names take the
    // program's own paths (next to the executable or in the configuration
    // folder).
    explicit TfmLCR(TFormFiles Files = {}, QWidget* Parent = nullptr);
    ~TfmLCR() override;

    // ---- controls
    TChart* Chart1 = nullptr;
    QCheckBox* cbGraphScale = nullptr;
    QCheckBox* cbFixAxis = nullptr;
    // The simulated card's component (shown while it is the input device).
    QLabel* lblComponent = nullptr; // "Simulated Zx"
    QLineEdit* edComponent = nullptr;
    TCircuitPanel* Panel1 = nullptr;
    QGroupBox* rgRunMode = nullptr;
    QRadioButton* rbCalibration = nullptr;
    QRadioButton* rbMeasurement = nullptr;
    TShape* shLED = nullptr;
    QPushButton* btnStart = nullptr;
    // The steps of a calibration: what to connect (lblStep), the answer to
    // the open and load steps (Continue, Skip), the load step's known
    // resistor (edLoad, labelled lblLoad, starting at R) and, in the
    // drawing, that resistor between the Zx terminals (shpLoad).
    QLabel* lblStep = nullptr;
    QPushButton* btnContinue = nullptr;
    QPushButton* btnSkip = nullptr;
    QLabel* lblLoad = nullptr; // "Known R"
    QLineEdit* edLoad = nullptr;
    QLabel* lblLoadOhm = nullptr; // "Ohm"
    TShape* shpLoad = nullptr;
    QLabel* Label2 = nullptr; // "Output"
    QLabel* Label3 = nullptr; // "Input"
    TSelector* cbOut = nullptr;
    TSelector* cbIn = nullptr;
    TSelector* cbOutSrc = nullptr;
    TSelector* cbInSrc = nullptr;
    QLabel* Label4 = nullptr; // output "L"
    QLabel* Label5 = nullptr; // output "R"
    QLabel* lblLeft = nullptr;
    QLabel* lblRight = nullptr;
    QCheckBox* cbSwap = nullptr;
    TShape* ShCC = nullptr;
    QLabel* lblZ = nullptr;
    QLabel* lblR = nullptr;
    QLabel* lblSeries = nullptr; // series resistance and Q or D
    TShape* shpRUp = nullptr;
    TShape* shpR = nullptr;
    TShape* shpRGnd = nullptr;
    QLineEdit* edR = nullptr;
    QLabel* Label6 = nullptr; // "Ohm"
    QLabel* Label7 = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* Label1 = nullptr;
    QPlainTextEdit* reMes = nullptr;
    QTimer* DelayTimer = nullptr;
    // The readout in large type above the circuit drawing.
    TReadoutPanel* Readout = nullptr;

    // ---- the message log (the components' TLogEvent sink)
    void LogMessage(const std::string& Text, bool Normal);
    TLogEvent LogSink();
    int LogLineCount() const;
    QString LogLine(int Index) const;
    // True when the line is an ordinary one (window-text colour), false
    // when it is red.
    bool LogLineNormal(int Index) const;

    // ---- state
    long double RefResistance() const { return FRef.Ohms(); }
    bool Closing() const { return FClosing; }
    bool StartupDone() const { return FStartupDone; }
    // True while the start-up or the first close request is under way (both
    // handle pending events while they wait for the devices).
    bool Busy() const { return FBusy; }
    // The item of rgRunMode: 0 Calibration, 1 Measurement, -1 none.
    int RunModeIndex() const;
    void SetRunModeIndex(int Index);
    TSignalIn* SignalIn() const { return FSignalIn.get(); }
    TSignalOut* SignalOut() const { return FSignalOut.get(); }
    TRunControl* RunControl() const { return FRunControl.get(); }
    // Remote control (the chart's menu, "Remote control on port 5025"; off
    // by default, remembered): a SCPI server on the loopback address that
    // reads what the window measures. False, with its line in the log, when
    // the port cannot be opened. Port 0 takes any free one.
    bool SetRemoteControl(bool On, std::uint16_t Port = TScpiServer::DefaultPort);
    // The measuring tones (octave or standard) and the speed (a display
    // every 0.25 s, 1 s or 4 s): the chart's menu, remembered. The tones are
    // played from the next start on, the speed holds at once.
    void SetToneSet(TToneSet Tones);
    TToneSet ToneSet() const;
    void SetSpeedClass(TSpeedClass Speed);
    TSpeedClass SpeedClass() const;
    // The values at each tone in a window of their own (the chart's menu,
    // "Values at each tone..."): the reading the readout shows, in its
    // circuit. Made when first asked for.
    TToneTable* ShowToneTable();
    TToneTable* ToneTable() const { return FToneTable; }
    // The nominal value, tolerance and part count in a window of their own
    // (the chart's menu, "Nominal and tolerance..."), holding the reading
    // the readout shows. Made when first asked for.
    TComparatorPanel* ShowComparator();
    TComparatorPanel* Comparator() const { return FComparator; }
    // Every display appended to the CSV file Name as it is made (the chart's
    // menu, "Record readings..."); false, with its line in the log, when
    // the file cannot be opened or written. StopRecording ends it.
    bool StartRecording(const QString& Name);
    void StopRecording();
    bool Recording() const { return FRecorder.IsOpen(); }
    // "Recording to vornik-record.csv: 3 displays", or empty.
    QString RecordingText() const;
    TScpiServer* RemoteServer() const { return FRemoteServer.get(); }
    // The layout scale: 1 at the designed sizes, more when the fonts need
    // more room.
    double LayoutScale() const { return FScale; }
    const TFormFiles& Files() const { return FFiles; }
    bool HasReadings() const { return FHasReadings; }

    // ---- exports of the current readings
    // CSV: one row per measuring frequency; false when there is nothing to
    // export or the file cannot be written (an error line says which).
    bool ExportCsv(const QString& FileName);
    // PNG: the chart at twice its size on screen, with the readout, the
    // fitted value and the date drawn into the picture.
    bool ExportPng(const QString& FileName);
    bool ExportPdf(const QString& FileName);
    // The CSV text of the reading shown (empty before the first display):
    // its circuit and spot frequency as the readout shows them, and the
    // devices it was measured with.
    std::string ReadingsCsv() const;
    // The reading shown as text: the primary value, the secondary values with
    // the circuit, the spot reading, the fit with R and the date. The PNG's
    // footer and the clipboard's copy.
    std::vector<std::string> ReadingLines() const;
    // Puts ReadingLines on the clipboard (one per line); false before the
    // first display.
    bool CopyReading();

    // The first close request's work (settings, channels, log view), as a
    // close request does it; used for SIGINT and SIGTERM as well. Returns
    // true when the window may close now.
    bool FormCloseQuery();
    // What SIGINT and SIGTERM do: the first close request's work (once the
    // start-up or a close request under way is over), then the program's
    // event loop ends.
    void CloseInOrder();

    // ---- TRunView
    void Log(const std::string& Text, bool Normal) override;
    void SetBottomAxis(bool Logarithmic, const std::string& Title) override;
    void SetSeriesTitle(TSeries Series, const std::string& Title) override;
    void ClearSeries(TSeries Series) override;
    void SetSeriesPoints(TSeries Series, const std::vector<double>& X,
                         const std::vector<double>& Y) override;
    void SetImpedanceCaption(const std::string& Text) override;
    void ShowRecording(bool Recording, const std::string& Caption) override;
    void ShowRunMode(TRunMode Mode) override;
    void ShowReadings(const TImpedanceDisplay& Readings, const TSeriesValues& Series) override;
    TStepAnswer AskStep(const TStepPrompt& Prompt) override;
    void RunStateChanged(TRunState State, TRunEnd End) override;

public slots:
    void OnDelayTimer();
    void cbOutChange();
    void cbInChange();
    void cbOutSrcChange();
    void cbInSrcChange();
    void edRChange();
    void cbSwapClick();
    void rgRunModeClick();
    void btnStartClick();
    void edComponentDone();
    void btnContinueClick();
    void btnSkipClick();
    void Chart1ClickAxis(QCPAxis* Axis);
    void cbGraphScaleClick();
    void cbFixAxisClick();

protected:
    void closeEvent(QCloseEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;
    void moveEvent(QMoveEvent* Event) override;
    void changeEvent(QEvent* Event) override;

private:
    // Writes one log line when the input's (or output's) device has become
    // the simulated card.
    void NoteSimulatedCard(bool Input);
    // The simulated card's fixture in use as input, or nullptr.
    vornik::platform::TFixtureControl* SimFixture() const;
    // The simulated card takes R and shows its component in the field.
    void FollowSimFixture();
    // The component last taken by the simulated card ("" when none).
    std::string FSimComponent;
    int FSimNotedIn = -1;
    int FSimNotedOut = -1;
    void FormCreate();
    void BuildControls();
    double ComputeScale() const;
    void PlaceControls();
    QRect Scaled(int X, int Y, int W, int H) const;
    void PlaceLabel(QLabel* Label, int X, int Y);
    void ArrangeClientArea();
    void ReadSettings();
    void WriteSettings();
    void FillSources(QComboBox* Box, bool Output);
    void ShowMeasuringBand();
    void NoteNormalFramePos();
    void SetRefText(const QString& Text);
    void ChartContextMenu(const QPoint& Pos);
    void ExportWithDialog(int Kind);
    void UpdateSeriesReadout();
    // The drawing and the step line for the run mode and the step in hand.
    void ShowStep();
    void ReadDisplaySettings();
    QString ExportFolder() const;
    // Holds the locks of output Out and input In in place of those held;
    // false, with the line that names the run holding one, when another run
    // has it (the locks held stay).
    bool LockDevices(int Out, int In);

    TFormFiles FFiles;
    int FLeftLabelX = 0;
    int FRightLabelX = 0;
    // The devices in use, locked against a second run; freed after them.
    vornik::platform::TDeviceLock FDeviceLock;
    std::unique_ptr<TSignalIn> FSignalIn;
    std::unique_ptr<TSignalOut> FSignalOut;
    std::unique_ptr<TRunControl> FRunControl;
    std::unique_ptr<TRunInstrument> FRemoteInstrument;
    std::unique_ptr<TScpiServer> FRemoteServer;
    TRefResistor FRef;
    bool FClosing = false;
    bool FStartupDone = false;
    bool FDeviceCheckFailed = false;
    bool FRefInvalid = false;
    bool FFirstLine = true;
    bool FUpdating = false; // the program itself changes a selector
    bool FLogView = false;  // the log covers the window
    bool FBusy = false;     // start-up or close request under way
    std::string FSavedNumericLocale;
    double FScale = 1;
    QSize FDesignClient;

    // The step the drawing shows: asked, or running (Short otherwise).
    TCalibrationStep FStep = TCalibrationStep::Short;
    TRunState FState = TRunState::Idle;

    bool FHasReadings = false;
    TImpedanceDisplay FDisplay;
    TSeriesValues FSeries;
    int FDisplayNumber = 0;
    // The reading the readout shows (the latest, or the one held) with what
    // it was measured with: what every export writes.
    struct TShownReading
    {
        bool Valid = false;
        TImpedanceDisplay Display;
        TSeriesValues Series;
        int Number = 0;
        std::string InputDevice, OutputDevice;
    };
    TShownReading FShown, FLatest;
    void HoldChanged();
    void UpdateToneTable();
    TToneTable* FToneTable = nullptr; // owned as a child
    void UpdateComparator();
    TComparatorPanel* FComparator = nullptr; // owned as a child
    // The comparator's entries as last read, remembered.
    QString FNominalText, FToleranceText;
    void RecordWithDialog();
    void RecordDisplay();
    TReadingsRecorder FRecorder;
    QString FExportFolder;                 // the folder of the last export, remembered
    std::optional<QPoint> FNormalFramePos; // the frame's place, not maximised
};
