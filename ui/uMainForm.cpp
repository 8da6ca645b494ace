/*
 * Builds the main window of the impedance meter and joins its controls to the run control, the two
 * sound channels, the chart and the readout. The constructor makes the controls; a timer later
 * opens the devices and reads the instrument's settings, and Start stays disabled until that
 * succeeds. The run control calls back into the view methods, where ShowReadings hands each
 * display to the readout, the exports, the recorder and the remote control. FBusy keeps start-up
 * and closing from running inside each other. The first close request saves and frees the devices,
 * the next closes the window.
 */
#include "uMainForm.h"
#include "uRunControl.h"
#include "uRunInstrument.h"
#include "uVersion.h"

#include "uAppPaths.h"
#include "uCalibrationSequence.h"
#include "uEngStr.h"
#include "uIniFile.h"
#include "uMixerJournal.h"
#include "uMixerLog.h"
#include "uProgramIcon.h"
#include "uReadingsText.h"
#include "uSignalGen.h"
#include "uSignalIn.h"
#include "uSignalOut.h"
#include "uSoundServices.h"
#include "uVersion.h"
#include "uWindowSettings.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QSaveFile>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextCursor>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>

namespace {

// The designed client area.
constexpr int DesignClientWidth = 604;
// The panel's 297 and the log's 44 add up to this height. PlaceControls adds the readout's 178
// above them, so the smallest window is 604 by 519 at scale 1.
constexpr int DesignClientHeight = 341;
constexpr int DesignPanelWidth = 306;
constexpr int DesignPanelHeight = 297;
constexpr int DesignLogHeight = 44;
constexpr int DesignCheckRow = 21;       // the check boxes below the chart
constexpr int DesignReadoutHeight = 178; // the readout above the panel, at least
// The window opens at this multiple of its smallest size (as far as the
// screen allows) until it has a remembered size.
constexpr double DefaultSizeFactor = 1.6;
// The log takes this share of the height beyond the smallest window.
constexpr double LogGrowth = 0.25;

// The text of a log line as shown: control characters and invisible format
// characters (line breaks, bidirectional overrides, ...) are written as
// escapes, so nothing in a line can change the log's layout or order.
QString VisibleText(const QString& Text)
{
    QString Out;
    Out.reserve(Text.size());
    for (QChar c : Text) {
        const ushort u = c.unicode();
        const auto Cat = c.category();
        const bool Hidden = u < 0x20 || (u >= 0x7F && u <= 0x9F) || Cat == QChar::Other_Format ||
                            Cat == QChar::Separator_Line || Cat == QChar::Separator_Paragraph;
        if (u == '\t') {
            Out += QLatin1String("\\t");
        } else if (Hidden) {
            const bool Byte = u <= 0xFF;
            Out += QLatin1String(Byte ? "\\x" : "\\u") +
                   QString::number(u, 16).toUpper().rightJustified(Byte ? 2 : 4, QLatin1Char('0'));
        } else {
            Out += c;
        }
    }
    return Out;
}

// True when Text holds nothing but blanks and control characters.
bool BlankText(const std::string& Text)
{
    // An empty text counts as blank too. Without the cast, a platform with signed char would see
    // the bytes of non-ASCII UTF-8 letters as negative and take them for blanks.
    return std::all_of(Text.begin(), Text.end(),
                       [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

QString Q(const std::string& Text)
{
    return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
}

std::string S(const QString& Text)
{
    return Text.toUtf8().toStdString();
}

// Marks a handler that handles pending events while it runs.
struct TBusyScope
{
    // The destructor clears the flag and does not restore its former value, so scopes on one flag
    // must not nest. OnDelayTimer and FormCloseQuery both test FBusy before they make one.
    explicit TBusyScope(bool& Flag) : FFlag(Flag) { FFlag = true; }
    ~TBusyScope() { FFlag = false; }
    TBusyScope(const TBusyScope&) = delete;
    TBusyScope& operator=(const TBusyScope&) = delete;
    bool& FFlag;
};

} // namespace

TfmLCR::TfmLCR(TFormFiles Files, QWidget* Parent) : QWidget(Parent), FFiles(std::move(Files))
{
    // Empty file names are replaced before anything else happens, because FormCreate already reads
    // the settings file.
    if (FFiles.Settings.empty())
        FFiles.Settings = vornik::platform::SettingsFilePath();
    if (FFiles.Report.empty())
        FFiles.Report = vornik::platform::ReportFilePath();
    if (FFiles.Corrections.empty()) {
        const std::string& Ini = FFiles.Settings;
        // The corrections lie beside the settings: "vornik.ini" gives "vornik.cal", while a name
        // without that ending, such as "settings", gives "settings.cal". A name that is just
        // ".ini" is not longer than four characters and becomes ".ini.cal".
        const bool DotIni = Ini.size() > 4 && Ini.compare(Ini.size() - 4, 4, ".ini") == 0;
        FFiles.Corrections = (DotIni ? Ini.substr(0, Ini.size() - 4) : Ini) + ".cal";
    }
    setObjectName(QStringLiteral("fmLCR"));
    BuildControls();
    FormCreate();
}

TfmLCR::~TfmLCR()
{
    // A window closed without its first close request (or after a failed one)
    // still hands the devices and the mixer settings back, input side first.
    FRemoteServer.reset();
    // The server was built on a reference to this instrument, so the instrument may go only after
    // the server.
    FRemoteInstrument.reset();
    // The run control works with plain pointers to the two channels and has to let go of them
    // before they are destroyed.
    if (FRunControl)
        FRunControl->Detach();
    FSignalIn.reset();
    FSignalOut.reset();
}

// ---------------------------------------------------------------------------
// Controls and layout

void TfmLCR::BuildControls()
{
    // The controls are children of this window, Panel1 or rgRunMode, and Qt deletes them with
    // their parents. Nothing is positioned here; PlaceControls and ArrangeClientArea do that.
    Chart1 = new TChart(this);
    Chart1->setObjectName(QStringLiteral("Chart1"));
    cbGraphScale = new QCheckBox(QStringLiteral("Left axis for all"), this);
    cbFixAxis = new QCheckBox(QStringLiteral("Fix scale"), this);
    lblComponent = new QLabel(QStringLiteral("Simulated Zx"), this);
    edComponent = new QLineEdit(this);
    edComponent->setToolTip(QStringLiteral(
        "The simulated card's component, for example 1mH + 1.5, 10uF + 0.5, 4k7 or 100nF | 1M"));
    lblComponent->setBuddy(edComponent);
    // Both stay hidden until FollowSimFixture finds that the chosen input device is a simulated
    // card with a component.
    lblComponent->hide();
    edComponent->hide();

    Panel1 = new TCircuitPanel(this);
    rgRunMode = new QGroupBox(Panel1);
    rbCalibration = new QRadioButton(QStringLiteral("Calibration"), rgRunMode);
    rbMeasurement = new QRadioButton(QStringLiteral("Measurement"), rgRunMode);
    // This is set before any signal is connected, so nothing reacts to it; FormCreate applies the
    // choice by calling rgRunModeClick.
    rbCalibration->setChecked(true);
    shLED = new TShape(Panel1);
    shLED->SetBrushColor(palette().color(QPalette::Button));
    btnStart = new QPushButton(QStringLiteral("Start"), Panel1);
    // OnDelayTimer enables the button at its very end, when both channels are open and both lists
    // hold a device.
    btnStart->setEnabled(false);
    Label2 = new QLabel(QStringLiteral("Output"), Panel1);
    Label3 = new QLabel(QStringLiteral("Input"), Panel1);
    cbOut = new TSelector(Panel1);
    cbIn = new TSelector(Panel1);
    cbOutSrc = new TSelector(Panel1);
    cbInSrc = new TSelector(Panel1);
    Label4 = new QLabel(QStringLiteral("L"), Panel1);
    Label5 = new QLabel(QStringLiteral("R"), Panel1);
    lblLeft = new QLabel(QStringLiteral("L"), Panel1);
    lblRight = new QLabel(QStringLiteral("R"), Panel1);
    for (QLabel* l : {Label4, lblLeft})
        l->setStyleSheet(QStringLiteral("color: red"));
    for (QLabel* l : {Label5, lblRight})
        l->setStyleSheet(QStringLiteral("color: blue"));
    cbSwap = new QCheckBox(QStringLiteral("Swap"), Panel1);
    ShCC = new TShape(Panel1);
    lblZ = new QLabel(QStringLiteral("Zx"), Panel1);
    lblR = new QLabel(QStringLiteral("Rx"), Panel1);
    lblSeries = new QLabel(Panel1);
    // The two labels in bold are the reason why ComputeScale also measures a bold copy of the
    // font.
    QFont Bold = font();
    Bold.setBold(true);
    lblZ->setFont(Bold);
    lblR->setFont(Bold);
    shpRUp = new TShape(Panel1);
    shpR = new TShape(Panel1);
    shpRGnd = new TShape(Panel1);
    shpR->SetBrushColor(Qt::white);
    // This text is also the initial reference resistance: FormCreate runs edRChange, which parses
    // it into FRef.
    edR = new QLineEdit(QStringLiteral("10"), Panel1);
    Label6 = new QLabel(QStringLiteral("Ohm"), Panel1);
    lblStep = new QLabel(Panel1);
    lblStep->setWordWrap(true);
    lblStep->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    btnContinue = new QPushButton(QStringLiteral("Continue"), Panel1);
    btnContinue->setToolTip(QStringLiteral("Runs the step of the calibration asked for above"));
    btnSkip = new QPushButton(QStringLiteral("Skip"), Panel1);
    lblLoad = new QLabel(QStringLiteral("Known R"), Panel1);
    edLoad = new QLineEdit(QStringLiteral("10"), Panel1);
    edLoad->setToolTip(QStringLiteral("The known resistor of the load step, in ohms"));
    lblLoad->setBuddy(edLoad);
    lblLoadOhm = new QLabel(QStringLiteral("Ohm"), Panel1);
    // ShowStep enables both while the run control waits for an answer to a calibration step.
    for (QWidget* w : {static_cast<QWidget*>(btnContinue), static_cast<QWidget*>(btnSkip)})
        w->setEnabled(false);
    shpLoad = new TShape(Panel1);
    shpLoad->SetBrushColor(Qt::white);
    shpLoad->hide();
    Label7 = new QLabel(QStringLiteral("Vornik " VORNIK_VERSION), Panel1);
    Label8 = new QLabel(QStringLiteral("Free software, GPL-3.0-or-later"), Panel1);
    Label1 = new QLabel(QStringLiteral("Help: README.md"), Panel1);
    Label8->setToolTip(
        QStringLiteral("Free software under the GNU General Public License, version 3 or later"));
    Label1->setToolTip(QStringLiteral("The documentation is in the README of the program"));
    // Qt otherwise guesses the format of a label's text. As plain text, a caption that happens to
    // contain angle brackets is shown as it is.
    for (QLabel* l : {Label2, Label3, Label4, Label5, lblLeft, lblRight, lblZ, lblR, lblSeries,
                      Label6, Label7, Label8, Label1, lblStep, lblLoad, lblLoadOhm})
        l->setTextFormat(Qt::PlainText);

    Readout = new TReadoutPanel(this);

    reMes = new QPlainTextEdit(this);
    reMes->setObjectName(QStringLiteral("reMes"));
    reMes->setReadOnly(true);
    reMes->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The log grows through the whole session, and without this each appended line would also be
    // kept in an undo history.
    reMes->setUndoRedoEnabled(false);

    DelayTimer = new QTimer(this);
    // The timer could repeat, but OnDelayTimer stops it first of all, so the start-up work is done
    // once.
    DelayTimer->setSingleShot(false);

    connect(DelayTimer, &QTimer::timeout, this, &TfmLCR::OnDelayTimer);
    // activated reports a user's choice only. Code that sets an index must call the handler
    // itself, as OnDelayTimer and ReadSettings do. The same holds for the other three selectors.
    connect(cbOut, qOverload<int>(&QComboBox::activated), this, [this] { cbOutChange(); });
    connect(cbIn, qOverload<int>(&QComboBox::activated), this, [this] { cbInChange(); });
    connect(cbOutSrc, qOverload<int>(&QComboBox::activated), this, [this] { cbOutSrcChange(); });
    connect(cbInSrc, qOverload<int>(&QComboBox::activated), this, [this] { cbInSrcChange(); });
    // textChanged, unlike the signals of the selectors, also fires when code changes the text;
    // SetRefText builds on that.
    connect(edR, &QLineEdit::textChanged, this, [this] { edRChange(); });
    connect(edComponent, &QLineEdit::editingFinished, this, [this] { edComponentDone(); });
    // clicked is not raised by setChecked, so ReadSettings calls cbSwapClick after it sets the
    // box, and ShowRunMode calls rgRunModeClick.
    connect(cbSwap, &QCheckBox::clicked, this, [this] { cbSwapClick(); });
    connect(rbCalibration, &QRadioButton::clicked, this, [this] { rgRunModeClick(); });
    connect(rbMeasurement, &QRadioButton::clicked, this, [this] { rgRunModeClick(); });
    connect(btnStart, &QPushButton::clicked, this, [this] { btnStartClick(); });
    connect(btnContinue, &QPushButton::clicked, this, [this] { btnContinueClick(); });
    connect(btnSkip, &QPushButton::clicked, this, [this] { btnSkipClick(); });
    connect(
        Chart1, &QCustomPlot::axisClick, this,
        [this](QCPAxis* Axis, QCPAxis::SelectablePart, QMouseEvent*) { Chart1ClickAxis(Axis); });
    connect(cbGraphScale, &QCheckBox::clicked, this, [this] { cbGraphScaleClick(); });
    connect(cbFixAxis, &QCheckBox::clicked, this, [this] { cbFixAxisClick(); });
    connect(Readout->btnHold, &QPushButton::toggled, this, [this](bool) { HoldChanged(); });
    // A new equivalent circuit or spot frequency changes what the tone table and the comparator
    // show of the same reading, so both are refreshed without waiting for the next display.
    connect(Readout, &TReadoutPanel::ChoiceChanged, this, [this] {
        UpdateToneTable();
        UpdateComparator();
    });
    // Ctrl+C copies the reading, unless a text field or the log takes it.
    auto* CopyKey = new QShortcut(QKeySequence::Copy, this);
    connect(CopyKey, &QShortcut::activated, this, [this] { CopyReading(); });
    Chart1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Chart1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& Pos) { ChartContextMenu(Pos); });
}

QRect TfmLCR::Scaled(int X, int Y, int W, int H) const
{
    // Both edges are rounded and the size is their difference, so parts that touch in the design
    // still touch when scaled. At 1.5 shpR, from 229 to 269, ends at round(403.5) = 404, exactly
    // where shpRGnd starts. Lines one unit thick keep at least one pixel.
    const auto R = [this](double v) { return static_cast<int>(std::lround(v * FScale)); };
    return QRect(R(X), R(Y), std::max(1, R(X + W) - R(X)), std::max(1, R(Y + H) - R(Y)));
}

void TfmLCR::PlaceLabel(QLabel* Label, int X, int Y)
{
    // Only the corner is scaled; the size follows the text. A label whose text changes later needs
    // adjustSize again, as in SetImpedanceCaption.
    Label->adjustSize();
    const QRect r = Scaled(X, Y, 1, 1);
    Label->move(r.topLeft());
}

// The designed sizes hold MS Sans Serif at 8 points. With another font the
// whole arrangement grows by one factor, so that no text is clipped and
// nothing moves relative to anything else.
double TfmLCR::ComputeScale() const
{
    const QFontMetrics fm(font());
    QFont BoldFont = font();
    BoldFont.setBold(true);
    const QFontMetrics bm(BoldFont);
    // The factor starts at 1 and each Need can only raise it, so the tightest place decides and a
    // small font does not shrink the window. With a line height of 20, the 16-unit text lines ask
    // for 20 / 16 = 1.25 and the 25-unit buttons for 28 / 25 = 1.12, so the text lines win between
    // these two.
    double k = 1;
    const auto Need = [&k](double Needed, double Designed) {
        if (Designed > 0)
            k = std::max(k, Needed / Designed);
    };
    // Radio group: two columns in 185 x 33 with a frame.
    for (const QRadioButton* rb : {rbCalibration, rbMeasurement})
        Need(rb->sizeHint().width() + 4, (185 - 8) / 2.0);
    Need(rbCalibration->sizeHint().height() + 6, 33);
    // Buttons, selectors and the entry.
    Need(fm.height() + 8, 25);
    Need(fm.horizontalAdvance(QStringLiteral("Start")) + 16, 75);
    Need(fm.height() + 5, 22);
    Need(fm.height() + 4, 21);
    Need(fm.horizontalAdvance(QStringLiteral("0.22")) + 8, 35);
    // Check boxes.
    Need(cbSwap->sizeHint().width(), 48);
    Need(cbGraphScale->sizeHint().width(), 97);
    Need(cbFixAxis->sizeHint().width(), 65);
    Need(cbSwap->sizeHint().height(), 19);
    // The three text lines at the bottom right, 16 apart, up to the edge.
    for (const QLabel* l : {Label7, Label8, Label1})
        Need(fm.horizontalAdvance(l->text()) + 2, DesignPanelWidth - 152 - 2);
    Need(fm.height(), 16);
    // The readouts below the component, 16 apart.
    Need(bm.height(), 16);
    // "Output" and "Input" centred over their selectors.
    Need(fm.horizontalAdvance(Label2->text()), 153 - 52);
    // Terminal labels beside the Swap box.
    Need(fm.horizontalAdvance(QStringLiteral("L")) + 201 - 172 + 2, 201 - 172 + 6);
    return k;
}

void TfmLCR::PlaceControls()
{
    // The factor comes first, since Scaled and PlaceLabel multiply by it in all that follows.
    FScale = ComputeScale();
    Panel1->SetScale(FScale);
    Panel1->resize(Scaled(0, 0, DesignPanelWidth, DesignPanelHeight).size());

    rgRunMode->setGeometry(Scaled(0, 0, 185, 33));
    // The radio buttons are laid out in real pixels inside the group that was just scaled, with
    // the height their style asks for, centred in the frame.
    const QRect g = rgRunMode->rect();
    const int half = g.width() / 2;
    const int rbh = rbCalibration->sizeHint().height();
    rbCalibration->setGeometry(4, (g.height() - rbh) / 2, half - 6, rbh);
    rbMeasurement->setGeometry(half + 2, (g.height() - rbh) / 2, half - 6, rbh);
    shLED->setGeometry(Scaled(192, 7, 28, 25));
    btnStart->setGeometry(Scaled(226, 7, 75, 25));
    PlaceLabel(Label2, 52, 45);
    PlaceLabel(Label3, 208, 45);
    cbOut->setGeometry(Scaled(0, 63, 153, 22));
    cbIn->setGeometry(Scaled(152, 63, 153, 22));
    cbOutSrc->setGeometry(Scaled(0, 85, 153, 22));
    cbInSrc->setGeometry(Scaled(152, 85, 153, 22));
    PlaceLabel(Label4, 21, 116);
    PlaceLabel(Label5, 109, 116);
    PlaceLabel(lblLeft, 172, 116);
    PlaceLabel(lblRight, 260, 116);
    // cbSwapClick exchanges the two labels between these x positions, so they are taken here while
    // each label stands on its own side.
    FLeftLabelX = lblLeft->x();
    FRightLabelX = lblRight->x();
    cbSwap->setGeometry(Scaled(201, 116, 48, 17).adjusted(0, 0, 0, 2));
    ShCC->setGeometry(Scaled(32, 152, 1, 55));
    PlaceLabel(lblZ, 25, 161);
    PlaceLabel(lblR, 25, 183);
    // The readout sits halfway between the two designed label places.
    lblZ->move(lblZ->x(), (lblZ->y() + lblR->y()) / 2);
    PlaceLabel(lblSeries, 25, 188);
    // Measured from lblZ after its move, so the gap stays one text line at any scale. At scale 1
    // lblZ lands at (161 + 183) / 2 = 172 and this label at 188.
    lblSeries->move(lblSeries->x(), lblZ->y() + std::lround(16 * FScale));
    shpRUp->setGeometry(Scaled(32, 215, 1, 15));
    shpR->setGeometry(Scaled(25, 229, 15, 40));
    shpRGnd->setGeometry(Scaled(32, 269, 1, 12));
    edR->setGeometry(Scaled(44, 239, 35, 21));
    PlaceLabel(Label6, 81, 243);
    // The steps' controls between the generator-side line and the junction
    // line, left of the resistor-side input's wire.
    // The step line right of the Zx terminals (where the fitted value goes
    // in a measurement).
    lblStep->setGeometry(Scaled(46, 140, 138, 50));
    btnContinue->setGeometry(Scaled(190, 142, 75, 22));
    btnSkip->setGeometry(Scaled(190, 168, 75, 22));
    edLoad->setGeometry(Scaled(190, 194, 40, 21));
    PlaceLabel(lblLoadOhm, 233, 198);
    PlaceLabel(lblLoad, 188, 198);
    // The label is placed by its right edge, 3 units before the entry, so its text may have any
    // width without running into the field.
    lblLoad->move(edLoad->x() - lblLoad->width() - std::lround(3 * FScale), lblLoad->y());
    shpLoad->setGeometry(Scaled(27, 163, 11, 30));
    PlaceLabel(Label7, 152, 237);
    PlaceLabel(Label8, 152, 253);
    PlaceLabel(Label1, 152, 269);

    // This size is the minimum of the window and also the base from which ArrangeClientArea counts
    // the extra height.
    FDesignClient =
        Scaled(0, 0, DesignClientWidth, DesignClientHeight + DesignReadoutHeight).size();
    setMinimumSize(FDesignClient);
    Readout->SetScale(FScale);
}

void TfmLCR::ArrangeClientArea()
{
    const int W = width();
    const int H = height();
    // After the first close request the log covers the whole client area, and the other controls
    // keep their places beneath it.
    if (FLogView) {
        reMes->setGeometry(0, 0, W, H);
        return;
    }
    // The chart takes the extra width; the readout above the panel and the
    // log share the extra height.
    const QRect Panel = Scaled(0, 0, DesignPanelWidth, DesignPanelHeight);
    // At scale 1 a window 830 high has 830 - 519 = 311 to spare. The log gets a quarter, 44 + 78 =
    // 122, the panel keeps 297 and the readout takes the remaining 411. At the minimum height of
    // 519 the readout is left with its 178.
    const int ExtraH = std::max(0, H - FDesignClient.height());
    const int LogH = Scaled(0, 0, 1, DesignLogHeight).height() +
                     static_cast<int>(std::lround(ExtraH * LogGrowth));
    const int CheckH = Scaled(0, 0, 1, DesignCheckRow).height();
    const int ReadoutH = std::max(1, H - LogH - Panel.height());
    Readout->setGeometry(W - Panel.width(), 0, Panel.width(), ReadoutH);
    Panel1->setGeometry(W - Panel.width(), ReadoutH, Panel.width(), Panel.height());
    Chart1->setGeometry(0, 0, std::max(1, W - Panel.width()), std::max(1, H - LogH - CheckH));
    const QRect gs = Scaled(4, 0, 97, 17).adjusted(0, 0, 0, 2);
    const QRect fx = Scaled(105, 0, 65, 17).adjusted(0, 0, 0, 2);
    // The check boxes are centred in the strip between the chart and the log.
    const int cy = H - LogH - CheckH + (CheckH - gs.height()) / 2;
    cbGraphScale->setGeometry(gs.x(), cy, gs.width(), gs.height());
    cbFixAxis->setGeometry(fx.x(), cy, fx.width(), fx.height());
    const int ComponentX = fx.right() + Scaled(0, 0, 12, 1).width();
    const int ComponentLabelW = lblComponent->sizeHint().width();
    const int FieldX = ComponentX + ComponentLabelW + Scaled(0, 0, 4, 1).width();
    // The field takes what the chart's width leaves beside the label, up to 200 units. The lower
    // bound keeps one pixel when nothing is left.
    const int FieldW = std::clamp(Chart1->width() - FieldX - 4, 1, Scaled(0, 0, 200, 1).width());
    lblComponent->setGeometry(ComponentX, cy, ComponentLabelW, gs.height());
    edComponent->setGeometry(FieldX, cy - 1, FieldW, gs.height() + 2);
    reMes->setGeometry(0, H - LogH, W, LogH);
}

void TfmLCR::resizeEvent(QResizeEvent* Event)
{
    QWidget::resizeEvent(Event);
    ArrangeClientArea();
    // Noted here as well as in moveEvent, because dragging the left or top edge changes the place
    // together with the size.
    NoteNormalFramePos();
}

void TfmLCR::moveEvent(QMoveEvent* Event)
{
    QWidget::moveEvent(Event);
    NoteNormalFramePos();
}

// Where the frame of the normal window is, kept while the window is
// maximised (its normal geometry gives the inside only).
void TfmLCR::NoteNormalFramePos()
{
    // Before the window is shown its frame may not be known, and in the three excluded states
    // pos() is not the place to return to. WriteSettings uses the last value kept here when the
    // window closes maximised.
    if (isVisible() &&
        !(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)))
        FNormalFramePos = pos();
}

void TfmLCR::changeEvent(QEvent* Event)
{
    QWidget::changeEvent(Event);
    // PlaceControls touches the child controls, so a font change that arrives before Panel1 exists
    // is passed over. The scale depends on the font and has to be computed anew before the areas
    // are arranged.
    if (Event->type() == QEvent::FontChange && Panel1) {
        PlaceControls();
        ArrangeClientArea();
    }
}

// ---------------------------------------------------------------------------
// Creation and start-up

void TfmLCR::FormCreate()
{
    setWindowTitle(QStringLiteral("Vornik debug 2"));
    // Its own icon in the title bar and the task bar (on X11 the window
    // carries it; elsewhere the desktop entry's icon is found by its name).
    setWindowIcon(ProgramIcon());
    // This sets FScale and FDesignClient, which the opening size below and ArrangeClientArea at
    // the end rely on.
    PlaceControls();
    lblR->hide();
    // The window can appear and be painted in this half second, before OnDelayTimer begins the
    // slow work with the devices.
    DelayTimer->setInterval(500);
    DelayTimer->start();

    // While the window lives every number is written and read with "."
    // whatever the user's regional settings.
    Chart1->setLocale(QLocale::c());
    // The name is copied at once, because the next setlocale call may overwrite the string
    // returned here. FormCloseQuery restores it.
    if (const char* Saved = std::setlocale(LC_NUMERIC, nullptr))
        FSavedNumericLocale = Saved;
    std::setlocale(LC_NUMERIC, "C");

    Chart1->SetLegendColor(palette().color(QPalette::Button));
    Chart1->SetNeutralLabelColor(palette().color(QPalette::WindowText));
    // FRunControl does not exist yet, so this call only fills FRef from the text "10"; the value
    // is handed over as soon as the run control is made.
    edRChange();

    FRunControl = std::make_unique<TRunControl>(*this);
    FRunControl->SetRefResistance(FRef.Ohms());
    // Called after the run control is made so that the initial mode reaches it along with the
    // prompt and the drawing.
    rgRunModeClick();
    Chart1->SetRightGridVisible(false);
    reMes->clear();
    FClosing = false;

    QSize Size = FDesignClient * DefaultSizeFactor;
    if (const QScreen* Screen = QGuiApplication::primaryScreen()) {
        const QRect Avail = Screen->availableGeometry();
        // The order of the limits matters: at most 90 % of the free screen, but never below the
        // smallest layout, even if that is larger than the screen allows.
        Size = Size.boundedTo(Avail.size() * 0.9).expandedTo(FDesignClient);
        resize(Size);
        move(Avail.center() - QPoint(width() / 2, height() / 2));
    } else {
        resize(Size);
    }
    // Comes after the default size and place, which thereby remain in force wherever the file has
    // no usable value.
    ReadDisplaySettings();
    ArrangeClientArea();
}

// The window's own settings: the readout's choices, the window's place and
// size, the export folder. Read when the window is made, so that it opens
// where it was; a value that is missing or out of range keeps the default.
void TfmLCR::ReadDisplaySettings()
{
    try {
        std::vector<std::string> Unused; // the instrument's values are read at start-up
        const TWindowSettings S = ReadWindowSettings(FFiles.Settings, Unused);
        if (S.Circuit)
            Readout->SetCircuit(*S.Circuit);
        if (S.Spot)
            Readout->SetSpot(*S.Spot);
        FExportFolder = Q(S.ExportFolder);
        FNominalText = Q(S.Nominal);
        FToleranceText = Q(S.Tolerance);
        // A stored place is used only together with a stored size; a missing coordinate is
        // replaced by the present one.
        if (S.Width > 0 && S.Height > 0) {
            QRect Wanted(S.Left.value_or(x()), S.Top.value_or(y()),
                         std::max(S.Width, minimumWidth()), std::max(S.Height, minimumHeight()));
            // A place on no present screen (a monitor that was unplugged)
            // keeps the size but centres the window.
            const QScreen* On = QGuiApplication::screenAt(Wanted.center());
            if (const QScreen* Screen = On ? On : QGuiApplication::primaryScreen()) {
                const QRect Avail = Screen->availableGeometry();
                // The size is settled before the centring below, which depends on it. As at
                // creation, the minimum size wins over the screen's.
                Wanted.setSize(Wanted.size().boundedTo(Avail.size()).expandedTo(minimumSize()));
                if (!On)
                    Wanted.moveCenter(Avail.center());
            }
            resize(Wanted.size());
            move(Wanted.topLeft());
        }
        // Set last, so that the window returns to the size and place just given when the user ends
        // the maximised state.
        if (S.Maximized)
            setWindowState(windowState() | Qt::WindowMaximized);
    } catch (const std::exception& e) {
        // The window opens with its defaults when the file cannot be read; the failure only leaves
        // a line in the log.
        LogMessage(std::string("Settings: ") + e.what(), false);
    }
}

void TfmLCR::OnDelayTimer()
{
    // Stopped before the test below, so the work is not tried a second time whatever the outcome.
    DelayTimer->stop();
    if (FClosing || FBusy)
        return;
    // The channels wait for their devices by handling pending events; a
    // close request that arrives meanwhile is refused until this is done.
    const TBusyScope Busy(FBusy);

    // Mixer settings that a run which did not end cleanly left changed are
    // given back first, so that the report shows the user's own.
    TMixerJournal::Instance().SetFolder(
        std::filesystem::path(FFiles.Settings).parent_path().string());
    TMixerJournal::Instance().Recover(LogSink());

    LogMessage("SaveMixerToFile", true);
    // The report is not needed for measuring, so a failure is logged and the start-up goes on.
    try {
        SaveMixerToFile(FFiles.Report);
    } catch (const std::exception& e) {
        LogMessage(std::string("SaveMixerToFile: ") + e.what(), false);
    }

    // One program per card: the devices the channels start on are locked
    // before anything touches them.
    if (!LockDevices(vornik::platform::FirstUsableWaveDevice(true),
                     vornik::platform::FirstUsableWaveDevice(false)))
        return;

    // The channel's constructor reports through Success. On failure the method leaves at once:
    // Start stays disabled and FStartupDone is not set.
    bool Success = false;
    FSignalOut = std::make_unique<TSignalOut>(this, Success, LogSink());
    if (!Success)
        return;
    // The selector handlers return at once while FUpdating is set, so filling the list cannot
    // switch the device.
    FUpdating = true;
    cbOut->clear();
    for (int i = 0; i < FSignalOut->GetDeviceCount(); ++i) {
        std::string Name;
        FSignalOut->GetDeviceName(i, Name);
        cbOut->addItem(Q(Name));
    }
    // The channel has already picked its device; the list is set to follow it, not the other way
    // round.
    cbOut->setCurrentIndex(FSignalOut->GetDevice());
    FUpdating = false;
    // Fills the list of sources for this device. The input channel does not exist yet, so the
    // measuring band is shown only after cbInChange below.
    cbOutChange();

    Success = false;
    FSignalIn = std::make_unique<TSignalIn>(this, Success, LogSink());
    if (!Success)
        return;
    FUpdating = true;
    cbIn->clear();
    for (int i = 0; i < FSignalIn->GetDeviceCount(); ++i) {
        std::string Name;
        FSignalIn->GetDeviceName(i, Name);
        cbIn->addItem(Q(Name));
    }
    cbIn->setCurrentIndex(FSignalIn->GetDevice());
    FUpdating = false;
    cbInChange();

    // The run control gets plain pointers and the window stays the owner. Whoever destroys the
    // channels has to call Detach first, as the destructor and FormCloseQuery do.
    FRunControl->Attach(FSignalOut.get(), FSignalIn.get());

    FDeviceCheckFailed = cbIn->count() == 0 || cbOut->count() == 0;
    // The remaining steps still run without a device, so the settings and corrections are loaded
    // all the same; only Start stays disabled.
    if (FDeviceCheckFailed) {
        btnStart->setEnabled(false);
        LogMessage("Sound card not found.", false);
    }

    // Stored device and source numbers are checked against the lists, so these must be filled by
    // now.
    ReadSettings();
    FRunControl->UseCompensationFile(FFiles.Corrections);
    // The load step's known resistor starts at R.
    edLoad->setText(Q(FloatToStr(FRef.Ohms())));

    LogMessage("Creation is done.", true);
    FStartupDone = true;
    if (!FDeviceCheckFailed)
        btnStart->setEnabled(true);
}

// ---------------------------------------------------------------------------
// Settings

void TfmLCR::ReadSettings()
{
    std::vector<std::string> Errors;
    const TWindowSettings S = ReadWindowSettings(FFiles.Settings, Errors);
    // A stored device or source that is not in the present lists (a card
    // that was removed, or -1 written when there was none) is ignored.
    const auto InRange = [](const std::optional<int>& Value, int Count) {
        // With two entries in a list the values 0 and 1 pass, while -1, 2 and an absent value do
        // not.
        return Value && *Value >= 0 && *Value < Count;
    };
    // The device goes before its source, because cbOutChange refills the source list and the
    // stored source is meant for the new list. The input side below follows the same order.
    if (InRange(S.Output, cbOut->count())) {
        cbOut->setCurrentIndex(*S.Output);
        cbOutChange();
    }
    // A stored source outside the list goes to the mixer all the same, whose
    // error line says that it is out of range; the selector stays.
    if (InRange(S.SourceOut, cbOutSrc->count())) {
        cbOutSrc->setCurrentIndex(*S.SourceOut);
        cbOutSrcChange();
    } else if (S.SourceOut) {
        FSignalOut->SetSource(*S.SourceOut);
    }
    if (InRange(S.Input, cbIn->count())) {
        cbIn->setCurrentIndex(*S.Input);
        cbInChange();
    }
    if (InRange(S.SourceIn, cbInSrc->count())) {
        cbInSrc->setCurrentIndex(*S.SourceIn);
        cbInSrcChange();
    } else if (S.SourceIn) {
        FSignalIn->SetSource(*S.SourceIn);
    }
    // The lines are logged after the devices are set, so messages about the devices come before
    // those about the other values.
    for (const std::string& Line : Errors)
        LogMessage(Line, false);
    if (S.RefResistance)
        FRef = *S.RefResistance;
    // SetRefText runs edRChange even when the text stays the same, and that call carries R on to
    // the run control and a simulated card.
    SetRefText(Q(FloatToStr(FRef.Ohms())));
    // Without a stored value the box keeps its state. The handler is called in either case,
    // because setChecked does not raise clicked.
    cbSwap->setChecked(S.Swap.value_or(cbSwap->isChecked()));
    cbSwapClick();
    if (S.Tones)
        FRunControl->SetToneSet(*S.Tones);
    if (S.Speed) {
        FRunControl->Estimate().SetDisplayInterval(SpeedClassIntervalMs(*S.Speed));
    }
    // The simulated card's component remembered from the last session.
    FollowSimFixture();
    // FollowSimFixture has just put the card's own component into FSimComponent. A stored text is
    // entered only if it differs, through the same handler as typed text, so an unreadable one is
    // marked and logged.
    if (S.SimComponent && !S.SimComponent->empty() && SimFixture() &&
        *S.SimComponent != FSimComponent) {
        edComponent->setText(Q(*S.SimComponent));
        edComponentDone();
    }
    // Comes last, so that a remote program finds the stored settings already in force.
    if (S.RemoteControl)
        SetRemoteControl(true);
}

void TfmLCR::WriteSettings()
{
    TWindowSettings W;
    // A channel that was not opened leaves its device and source unset here, not set to some
    // number.
    if (FSignalOut) {
        W.Output = FSignalOut->GetDevice();
        W.SourceOut = FSignalOut->GetSource();
    }
    if (FSignalIn) {
        W.Input = FSignalIn->GetDevice();
        W.SourceIn = FSignalIn->GetSource();
    }
    W.RefResistance = FRef;
    W.Swap = cbSwap->isChecked();
    W.RunMode = RunModeIndex();
    W.Circuit = Readout->Circuit();
    W.Spot = Readout->Spot();
    W.Tones = FRunControl->GetToneSet();
    // Stored as one of three classes. An interval that the remote control set to some other value
    // is therefore remembered as Medium.
    W.Speed = SpeedClass();
    W.RemoteControl = FRemoteServer != nullptr;
    // The place is the frame's (what move() takes back at the next start),
    // the size the window's own, both of the normal (not maximised) window.
    const QRect G = isMaximized() ? normalGeometry() : geometry();
    if (G.isValid()) {
        // FNormalFramePos is empty if the window was never seen in its normal state; the inside
        // corner then stands in for the frame's.
        const QPoint Place = isMaximized() ? FNormalFramePos.value_or(G.topLeft()) : pos();
        W.Left = Place.x();
        W.Top = Place.y();
        W.Width = G.width();
        W.Height = G.height();
    }
    W.Maximized = isMaximized();
    W.ExportFolder = S(FExportFolder);
    W.Nominal = S(FNominalText);
    W.Tolerance = S(FToleranceText);
    // isHidden tells whether the field itself was hidden, while isVisible would also be false when
    // the whole window is not shown. Without a simulated card no component is written.
    if (!edComponent->isHidden() && !FSimComponent.empty())
        W.SimComponent = FSimComponent;
    WriteWindowSettings(FFiles.Settings, W);
    TIniFile Ini(FFiles.Settings);
    FSignalIn->SaveCalibration(Ini);
}

// ---------------------------------------------------------------------------
// Selectors, entry, Swap, run mode

void TfmLCR::FillSources(QComboBox* Box, bool Output)
{
    // Both cases end with the source that the channel reports, so the selector shows the mixer's
    // state and not a wish. FUpdating keeps the source handlers quiet meanwhile.
    FUpdating = true;
    Box->clear();
    if (Output) {
        for (int i = 0; i < FSignalOut->GetSourceCount(); ++i) {
            std::string Name;
            FSignalOut->GetSourceName(i, Name);
            Box->addItem(Q(Name));
        }
        Box->setCurrentIndex(FSignalOut->GetSource());
    } else {
        for (int i = 0; i < FSignalIn->GetSourceCount(); ++i) {
            std::string Name;
            FSignalIn->GetSourceName(i, Name);
            Box->addItem(Q(Name));
        }
        Box->setCurrentIndex(FSignalIn->GetSource());
    }
    FUpdating = false;
}

void TfmLCR::NoteSimulatedCard(bool Input)
{
    // The simulated card (the only device with a switchable fixture) is
    // listed after the real devices and takes their place when they are
    // gone: say when it is chosen, once for each time it becomes the device.
    const int Device = Input ? (FSignalIn ? FSignalIn->GetDevice() : -1)
                             : (FSignalOut ? FSignalOut->GetDevice() : -1);
    const bool Simulated =
        Device >= 0 && (Input ? vornik::platform::WaveInFixture(static_cast<UINT>(Device))
                              : vornik::platform::WaveOutFixture(static_cast<UINT>(Device)));
    // The reference selects the memory of one direction, so input and output are announced
    // separately.
    int& Noted = Input ? FSimNotedIn : FSimNotedOut;
    if (Simulated && Noted != Device)
        LogMessage(std::string(Input ? "Input" : "Output") +
                       ": the simulated sound card is in use, not a real sound device.",
                   true);
    // Choosing simulated device 3 logs a line and notes 3, and further calls for it are silent. A
    // real device sets -1, so a return to device 3 is announced again.
    Noted = Simulated ? Device : -1;
}

vornik::platform::TFixtureControl* TfmLCR::SimFixture() const
{
    // Asks for the present input device at each call, so the result is null as soon as a real card
    // is chosen. Callers fetch it anew and do not keep it.
    const int Device = FSignalIn ? FSignalIn->GetDevice() : -1;
    return Device >= 0 ? vornik::platform::WaveInFixture(static_cast<UINT>(Device)) : nullptr;
}

void TfmLCR::FollowSimFixture()
{
    vornik::platform::TFixtureControl* Fixture = SimFixture();
    // A fixture with an empty component also counts as not simulated here, and the field stays
    // hidden.
    const bool Simulated = Fixture && !Fixture->Component().empty();
    lblComponent->setVisible(Simulated);
    edComponent->setVisible(Simulated);
    if (!Simulated)
        return;
    // The card has to know R as well, since the user may have changed it while another device was
    // chosen.
    Fixture->SetReferenceResistor(static_cast<double>(FRef.Ohms()));
    FSimComponent = Fixture->Component();
    edComponent->setText(Q(FSimComponent));
    edComponent->setPalette(palette());
}

// A new component for the simulated card when the text is done (Enter, or
// the field left); text the card cannot read is marked, with one line, and
// the card keeps its component.
void TfmLCR::edComponentDone()
{
    vornik::platform::TFixtureControl* Fixture = SimFixture();
    const std::string Text = S(edComponent->text());
    // Enter and the later loss of focus both end the editing, so the same accepted text can arrive
    // twice; the comparison keeps it from being set and logged again.
    if (!Fixture || Text == FSimComponent)
        return;
    const std::string Error = Fixture->SetComponent(Text);
    QPalette Pal = edComponent->palette();
    Pal.setColor(QPalette::Base,
                 Error.empty() ? palette().color(QPalette::Base) : QColor(255, 200, 200));
    edComponent->setPalette(Pal);
    edComponent->setToolTip(Error.empty() ? QString() : Q(Error));
    if (!Error.empty()) {
        LogMessage("Simulated component: " + Error, false);
        return;
    }
    // Only an accepted text is recorded, which is what WriteSettings stores. A refused one stays
    // in the field, marked, with the reason as its tool tip.
    FSimComponent = Text;
    LogMessage("Simulated component: " + Text, true);
}

bool TfmLCR::LockDevices(int Out, int In)
{
    // Take returns a text that names the device in use, or an empty one on success. The lock
    // folder is derived from the settings file's folder.
    const std::string InUse =
        FDeviceLock.Take(vornik::platform::DevicesToLock(Out, In),
                         vornik::platform::DeviceLockFolder(
                             std::filesystem::path(FFiles.Settings).parent_path().string()),
                         "vornik");
    if (!InUse.empty()) {
        LogMessage(InUse + ": choose another device, or end that run first.", false);
        return false;
    }
    return true;
}

void TfmLCR::cbOutChange()
{
    // Returns during start-up until the output channel exists, and while code is filling a list.
    if (!FSignalOut || FUpdating)
        return;
    const int Index = cbOut->currentIndex();
    // The lock is taken for both devices together. While the input channel is still to be made,
    // the device it will start on stands in for it.
    if (LockDevices(Index, FSignalIn ? FSignalIn->GetDevice()
                                     : vornik::platform::FirstUsableWaveDevice(false)))
        FSignalOut->SetDevice(Index);
    // When the lock or the channel refuses the choice, the old device stays in use and the
    // selector goes back to it, so the window does not name a device that is not open.
    if (FSignalOut->GetDevice() != Index) {
        FUpdating = true;
        cbOut->setCurrentIndex(FSignalOut->GetDevice());
        FUpdating = false;
    }
    // From here on everything follows the device really in use, which may not be the one chosen.
    NoteSimulatedCard(false);
    FillSources(cbOutSrc, true);
    ShowMeasuringBand();
}

void TfmLCR::cbInChange()
{
    if (!FSignalIn || FUpdating)
        return;
    const int Index = cbIn->currentIndex();
    // The device changes only after its lock is held. A refusal leaves channel and lock request
    // behind and the selector is put back below.
    if (LockDevices(FSignalOut ? FSignalOut->GetDevice() : -1, Index))
        FSignalIn->SetDevice(Index);
    if (FSignalIn->GetDevice() != Index) {
        FUpdating = true;
        cbIn->setCurrentIndex(FSignalIn->GetDevice());
        FUpdating = false;
    }
    NoteSimulatedCard(true);
    // The component field appears or disappears with the input device alone, since SimFixture asks
    // only the input channel.
    FollowSimFixture();
    FillSources(cbInSrc, false);
    if (FRunControl && FRunControl->SignalIn())
        FRunControl->UpdateFixture();
    ShowMeasuringBand();
}

// The frequencies a measurement on the chosen devices will use (the lower of
// the two rates, blocks of one period of the measuring signal), shown before
// it runs: in the spot selector and along the empty chart.
void TfmLCR::ShowMeasuringBand()
{
    if (!FSignalIn || !FSignalOut)
        return;
    // With an input at 48000 and an output at 44100 samples per second the band is computed for
    // 44100. A rate of 0 leaves the band that is shown unchanged.
    const DWORD Rate = std::min(FSignalIn->GetSampleRate(), FSignalOut->GetSampleRate());
    if (Rate == 0)
        return;
    const std::uint32_t Length = MultiSinLength(Rate);
    Readout->SetFrequencies(Rate, Length);
    // The first and the last estimate frequency are the two ends of the band.
    Chart1->SetFrequencyBand(
        static_cast<double>(MeasuringFrequency(Rate, Length, 0)),
        static_cast<double>(MeasuringFrequency(Rate, Length, EstimateFrequencyCount - 1)));
}

void TfmLCR::cbOutSrcChange()
{
    if (!FSignalOut || FUpdating)
        return;
    // The mixer may keep its old source, so the selector is set from what the channel reports
    // afterwards and not from the user's choice.
    FSignalOut->SetSource(cbOutSrc->currentIndex());
    FUpdating = true;
    cbOutSrc->setCurrentIndex(FSignalOut->GetSource());
    FUpdating = false;
}

void TfmLCR::cbInSrcChange()
{
    if (!FSignalIn || FUpdating)
        return;
    FSignalIn->SetSource(cbInSrc->currentIndex());
    FUpdating = true;
    cbInSrc->setCurrentIndex(FSignalIn->GetSource());
    FUpdating = false;
}

void TfmLCR::SetRefText(const QString& Text)
{
    // QLineEdit raises textChanged only for a real change, so an equal text needs the direct call;
    // otherwise R would not be applied again.
    if (edR->text() == Text)
        edRChange();
    else
        edR->setText(Text); // fires edRChange
}

// Text that is no resistance (not a number, zero, negative) keeps R as it
// is; the entry is marked and one error line tells why (once per run of
// refused texts, not per keystroke). A new R takes effect at once, also
// during a measurement.
void TfmLCR::edRChange()
{
    const std::string Text = S(edR->text());
    std::string Error;
    // An empty entry is a pause in typing: R stays as it is and nothing is marked or logged.
    if (Text.empty()) {
        FRefInvalid = false;
    } else {
        TRefResistor Value;
        if (TRefResistor::Parse(Text, Value, Error)) {
            FRef = Value;
            // Empty during the first call from FormCreate, which passes R on itself a little
            // later.
            if (FRunControl)
                FRunControl->SetRefResistance(Value.Ohms());
            if (vornik::platform::TFixtureControl* Fixture = SimFixture())
                Fixture->SetReferenceResistor(static_cast<double>(Value.Ohms()));
            FRefInvalid = false;
        } else {
            Error = "Reference resistor: " + Error;
            // Typing "1x" and then "1xy" logs one line, because FRefInvalid is already set at the
            // second text. Going back to "1" clears it, and the next refused text is logged again.
            if (!FRefInvalid)
                LogMessage(Error, false);
            FRefInvalid = true;
        }
    }
    QPalette Pal = edR->palette();
    Pal.setColor(QPalette::Base,
                 FRefInvalid ? QColor(255, 200, 200) : palette().color(QPalette::Base));
    edR->setPalette(Pal);
    edR->setToolTip(FRefInvalid ? Q(Error) : QString());
}

void TfmLCR::cbSwapClick()
{
    // Only the x positions change, between the two places PlaceControls recorded, so repeated
    // calls with the same state do no harm.
    if (cbSwap->isChecked()) {
        lblLeft->move(FRightLabelX, lblLeft->y());
        lblRight->move(FLeftLabelX, lblRight->y());
    } else {
        lblLeft->move(FLeftLabelX, lblLeft->y());
        lblRight->move(FRightLabelX, lblRight->y());
    }
    if (FRunControl)
        FRunControl->SetSwap(cbSwap->isChecked());
}

int TfmLCR::RunModeIndex() const
{
    if (rbCalibration->isChecked())
        return 0;
    if (rbMeasurement->isChecked())
        return 1;
    return -1;
}

void TfmLCR::SetRunModeIndex(int Index)
{
    // Sets only the button. A caller that wants the mode applied goes on to call rgRunModeClick,
    // as ShowRunMode does.
    if (Index == 0)
        rbCalibration->setChecked(true);
    else if (Index == 1)
        rbMeasurement->setChecked(true);
}

void TfmLCR::rgRunModeClick()
{
    const int Index = RunModeIndex();
    if (Index < 0)
        return;
    const bool Calibration = Index == 0;
    // The run control is told first, so that ShowStep at the end asks it for the state of the new
    // mode.
    if (FRunControl)
        FRunControl->SetRunMode(Calibration ? TRunMode::Calibration : TRunMode::Measurement);
    Chart1->SetPrompt(Calibration
                          ? QStringLiteral("Join the Zx terminals with a wire, then click Start "
                                           "to calibrate.")
                          : QStringLiteral("Connect the component to the Zx terminals, then "
                                           "click Start to measure."));
    // The reference resistor and its wires are drawn dotted in calibration and solid in
    // measurement.
    for (TShape* s : {shpR, shpRGnd, shpRUp})
        s->SetDotted(Calibration);
    ShowStep();
}

namespace {

const char* StepTitle(TCalibrationStep Step)
{
    switch (Step) {
    case TCalibrationStep::Open:
        return "Open";
    case TCalibrationStep::Load:
        return "Load";
    default:
        return "Short";
    }
}

// What to connect, as the window says it: the load step's value is the one
// in its box.
std::string WindowConnectText(const TStepPrompt& Prompt)
{
    if (Prompt.Step == TCalibrationStep::Load)
        return "Connect the known resistor between the Zx terminals and enter its value under "
               "Known R";
    return Prompt.Connect;
}

} // namespace

void TfmLCR::ShowStep()
{
    const bool Calibration = RunModeIndex() == 0;
    // A step is current either while its answer is awaited or while its block runs. Outside both,
    // FStep may be left from an earlier calibration, so the drawing falls back to the first step,
    // the wire.
    const bool Awaiting = FRunControl && FRunControl->AwaitingStep();
    const bool Running =
        FState == TRunState::OpenCalibration || FState == TRunState::LoadCalibration;
    const bool InStep = Awaiting || Running;
    const TCalibrationStep Step = InStep ? FStep : TCalibrationStep::Short;
    // The drawing: a wire, nothing or the known resistor between the Zx
    // terminals while calibrating, else the component.
    const bool Fixture = Calibration || InStep;
    // In the load step the wire stays visible and the resistor is raised above it, which makes the
    // wire look like the resistor's leads. In the open step neither is shown.
    ShCC->setVisible(Fixture && Step != TCalibrationStep::Open);
    shpLoad->setVisible(Fixture && Step == TCalibrationStep::Load);
    shpLoad->raise();
    lblZ->setVisible(!Fixture);
    // The fitted value shares its place with the step line, so it appears only outside calibration
    // and once there is a reading.
    lblSeries->setVisible(!Fixture && FHasReadings);
    for (QWidget* w : {static_cast<QWidget*>(lblStep), static_cast<QWidget*>(btnContinue),
                       static_cast<QWidget*>(btnSkip), static_cast<QWidget*>(lblLoad),
                       static_cast<QWidget*>(edLoad), static_cast<QWidget*>(lblLoadOhm)})
        w->setVisible(Fixture);
    // The buttons stay visible through the calibration but react only while an answer is awaited,
    // not while a block runs.
    btnContinue->setEnabled(Awaiting);
    btnSkip->setEnabled(Awaiting);
    // The line names what is between the terminals; the log has the whole
    // instruction and the Skip button what skipping costs.
    static const char* const Between[] = {"a wire", "nothing", "the known resistor"};
    const bool Idle = FState == TRunState::Idle;
    // Before a calibration the line reads "Short: a wire between the Zx terminals, then Start.";
    // while the open step runs it reads "Open: nothing between the Zx terminals...".
    const char* Then = Awaiting ? "." : Idle ? ", then Start." : "...";
    lblStep->setText(Q(std::string(StepTitle(Step)) + ": " + Between[static_cast<int>(Step)] +
                       " between the Zx terminals" + Then));
    btnSkip->setToolTip(
        Awaiting && FRunControl ? Q("Skipping: " + FRunControl->StepPrompt().SkipCost) : QString());
}

TStepAnswer TfmLCR::AskStep(const TStepPrompt& Prompt)
{
    // Kept because the later state changes do not name the step; ShowStep draws from this value.
    FStep = Prompt.Step;
    LogMessage(std::string(StepTitle(Prompt.Step)) + " step: " + WindowConnectText(Prompt) +
                   ", then Continue; Skip leaves it out (" + Prompt.SkipCost + ").",
               true);
    // The window cannot answer at once. The run goes on when btnContinueClick calls ContinueStep
    // or btnSkipClick calls SkipStep.
    return TStepAnswer::Wait;
}

void TfmLCR::RunStateChanged(TRunState State, TRunEnd End)
{
    // The remote side hears of the change before the window's own controls are touched.
    if (FRemoteInstrument)
        FRemoteInstrument->RunStateChanged(State, End);
    // A new calibration offers R as the load step's known resistor.
    if (State == TRunState::OffsetCalibration)
        edLoad->setText(Q(FloatToStr(FRef.Ohms())));
    // Stored before ShowStep, which reads FState to tell an idle window from a running block.
    FState = State;
    // Between the steps of a calibration the devices and the mode stay.
    if (State == TRunState::AwaitingStep)
        for (QWidget* w : {static_cast<QWidget*>(rgRunMode), static_cast<QWidget*>(cbIn),
                           static_cast<QWidget*>(cbOut)})
            w->setEnabled(false);
    ShowStep();
}

void TfmLCR::btnStartClick()
{
    if (FRunControl)
        FRunControl->btnStartClick(btnStart);
}

void TfmLCR::btnContinueClick()
{
    // Tested here too, as the step may have been answered by other means than this button.
    if (!FRunControl || !FRunControl->AwaitingStep())
        return;
    if (FRunControl->StepPrompt().Step != TCalibrationStep::Load) {
        FRunControl->ContinueStep();
        return;
    }
    // The known resistor is read as R is.
    TRefResistor Known;
    std::string Error;
    // An unreadable value leaves the step waiting, so the user can correct the entry and press
    // Continue again.
    if (!TRefResistor::Parse(S(edLoad->text()), Known, Error)) {
        LogMessage("Known resistor: " + Error, false);
        return;
    }
    FRunControl->ContinueStep(Known.Ohms());
}

void TfmLCR::btnSkipClick()
{
    if (FRunControl)
        FRunControl->SkipStep();
}

// ---------------------------------------------------------------------------
// Chart handlers

void TfmLCR::Chart1ClickAxis(QCPAxis* Axis)
{
    Chart1->ClickAxis(Axis);
}

void TfmLCR::cbGraphScaleClick()
{
    Chart1->SetAllOnLeftAxis(cbGraphScale->isChecked());
}

void TfmLCR::cbFixAxisClick()
{
    Chart1->SetFixedScale(cbFixAxis->isChecked());
}

void TfmLCR::ChartContextMenu(const QPoint& Pos)
{
    // A press on an axis belongs to the axis click (its grid choice).
    if (Chart1->IsOnAxis(Pos))
        return;
    QMenu Menu(this);
    QAction* Copy = Menu.addAction(QStringLiteral("Copy reading"));
    Copy->setShortcut(QKeySequence::Copy);
    // Copy and CSV export need a reading; the two pictures of the chart can be saved without one.
    Copy->setEnabled(FShown.Valid);
    QAction* Csv = Menu.addAction(QStringLiteral("Export readings as CSV..."));
    QAction* Png = Menu.addAction(QStringLiteral("Save chart as PNG..."));
    QAction* Pdf = Menu.addAction(QStringLiteral("Save chart as PDF..."));
    QAction* ToneList = Menu.addAction(QStringLiteral("Values at each tone..."));
    QAction* Nominal = Menu.addAction(QStringLiteral("Nominal and tolerance..."));
    QAction* Record =
        Menu.addAction(Recording() ? QStringLiteral("Stop recording (") + RecordingText() + ")"
                                   : QStringLiteral("Record readings..."));
    Csv->setEnabled(FShown.Valid);
    Menu.addSeparator();
    QAction* Remote = Menu.addAction(QStringLiteral("Remote control on port 5025"));
    Remote->setCheckable(true);
    Remote->setChecked(FRemoteServer != nullptr);
    Remote->setEnabled(!FClosing && FRunControl != nullptr);
    Menu.addSeparator();
    QMenu* TonesMenu = Menu.addMenu(QStringLiteral("Measuring tones"));
    const std::pair<TToneSet, QString> ToneChoices[] = {
        {TToneSet::Octave, QStringLiteral("Octave (ten tones an octave apart)")},
        {TToneSet::Standard, QStringLiteral("Standard (20 Hz to 10 kHz, with 100 Hz, 120 Hz, "
                                            "1 kHz and 10 kHz)")}};
    std::vector<std::pair<QAction*, TToneSet>> ToneActions;
    for (const auto& [Tones, Text] : ToneChoices) {
        QAction* a = TonesMenu->addAction(Text);
        a->setCheckable(true);
        a->setChecked(FRunControl && FRunControl->GetToneSet() == Tones);
        ToneActions.emplace_back(a, Tones);
    }
    TonesMenu->setEnabled(!FClosing && FRunControl != nullptr);
    QMenu* SpeedMenu = Menu.addMenu(QStringLiteral("Speed"));
    const std::pair<TSpeedClass, QString> SpeedChoices[] = {
        {TSpeedClass::Fast, QStringLiteral("Fast (a display every 0.25 s)")},
        {TSpeedClass::Medium, QStringLiteral("Medium (a display every second)")},
        {TSpeedClass::Slow, QStringLiteral("Slow (a display every 4 s)")}};
    std::vector<std::pair<QAction*, TSpeedClass>> SpeedActions;
    for (const auto& [Speed, Text] : SpeedChoices) {
        QAction* a = SpeedMenu->addAction(Text);
        a->setCheckable(true);
        a->setChecked(SpeedClass() == Speed);
        SpeedActions.emplace_back(a, Speed);
    }
    SpeedMenu->setEnabled(!FClosing && FRunControl != nullptr);
    // The menu runs its own event loop, so displays and state changes go on while it is open. For
    // that reason the methods called below check the state again. A menu closed without a choice
    // returns null, which matches no action.
    QAction* Chosen = Menu.exec(Chart1->mapToGlobal(Pos));
    if (Chosen == Remote)
        SetRemoteControl(Remote->isChecked());
    for (const auto& [a, Tones] : ToneActions)
        if (Chosen == a)
            SetToneSet(Tones);
    for (const auto& [a, Speed] : SpeedActions)
        if (Chosen == a)
            SetSpeedClass(Speed);
    if (Chosen == Copy)
        CopyReading();
    else if (Chosen == Csv)
        ExportWithDialog(0);
    else if (Chosen == Png)
        ExportWithDialog(1);
    else if (Chosen == Pdf)
        ExportWithDialog(2);
    else if (Chosen == ToneList)
        ShowToneTable();
    else if (Chosen == Nominal)
        ShowComparator();
    else if (Chosen == Record) {
        // Asked again instead of using the menu's text, because the recording may have ended while
        // the menu was open.
        if (Recording())
            StopRecording();
        else
            RecordWithDialog();
    }
}

TToneSet TfmLCR::ToneSet() const
{
    return FRunControl ? FRunControl->GetToneSet() : TToneSet::Octave;
}

void TfmLCR::SetToneSet(TToneSet Tones)
{
    // Choosing the set already in force does nothing, not even a log line.
    if (!FRunControl || FRunControl->GetToneSet() == Tones)
        return;
    FRunControl->SetToneSet(Tones);
    const bool Running = FState != TRunState::Idle;
    LogMessage(std::string("Measuring tones: ") + ToneSetName(Tones) +
                   (Running ? ", from the next start." : "."),
               true);
}

// The estimate's interval is the one record of the speed: the remote
// control's aperture sets it too.
TSpeedClass TfmLCR::SpeedClass() const
{
    if (!FRunControl)
        return TSpeedClass::Medium;
    const std::int64_t Ms = FRunControl->Estimate().GetDisplayInterval();
    // Only the two outer classes are compared; any interval that is neither, such as one set by
    // remote control, is shown as Medium.
    for (const TSpeedClass Speed : {TSpeedClass::Fast, TSpeedClass::Slow})
        if (Ms == SpeedClassIntervalMs(Speed))
            return Speed;
    return TSpeedClass::Medium;
}

void TfmLCR::SetSpeedClass(TSpeedClass Speed)
{
    if (!FRunControl || SpeedClass() == Speed)
        return;
    FRunControl->Estimate().SetDisplayInterval(SpeedClassIntervalMs(Speed));
    LogMessage(std::string("Speed: ") + SpeedClassName(Speed) + ".", true);
}

bool TfmLCR::SetRemoteControl(bool On, std::uint16_t Port)
{
    // Switching off, closing and a missing run control share this branch. The result tells whether
    // the wish was met: true for off, false for on.
    if (!On || FClosing || !FRunControl) {
        if (FRemoteServer)
            LogMessage("Remote control off.", true);
        FRemoteServer.reset();
        FRemoteInstrument.reset();
        return !On;
    }
    // A running server is kept with its present port, whatever Port says.
    if (FRemoteServer)
        return true;
    FRemoteInstrument = std::make_unique<TRunInstrument>(*FRunControl);
    FRemoteServer = std::make_unique<TScpiServer>(*FRemoteInstrument,
                                                  std::string("Vornik,vornik,0,") + VORNIK_VERSION);
    FRemoteServer->OnLog = [this](const std::string& Text, bool Normal) {
        LogMessage(Text, Normal);
    };
    TScpiServer* Server = FRemoteServer.get();
    // The callback holds a plain pointer to the server, while the server holds a reference to the
    // instrument. They are made and destroyed as a pair, and nothing may replace one of them
    // alone.
    FRemoteInstrument->OnChanged = [Server] { Server->InstrumentChanged(); };
    // Listens on the loopback address, which programs on the same computer can reach. When the
    // port cannot be had, both objects go again, so that FRemoteServer being set means that it
    // listens.
    if (!FRemoteServer->Listen("127.0.0.1", Port)) {
        FRemoteServer.reset();
        FRemoteInstrument.reset();
        return false;
    }
    return true;
}

void TfmLCR::ExportWithDialog(int Kind)
{
    // Kind is the index into both tables: 0 for CSV, 1 for PNG and 2 for PDF. Other values are not
    // allowed.
    static const char* const Filters[] = {"CSV files (*.csv)", "PNG images (*.png)",
                                          "PDF documents (*.pdf)"};
    static const char* const Names[] = {"vornik-readings.csv", "vornik-chart.png",
                                        "vornik-chart.pdf"};
    const QString Name = QFileDialog::getSaveFileName(
        this, QString(), QDir(ExportFolder()).filePath(QLatin1String(Names[Kind])),
        QLatin1String(Filters[Kind]));
    if (Name.isEmpty())
        return;
    // The folder is remembered even if the export then fails, and WriteSettings stores it for the
    // next session.
    FExportFolder = QFileInfo(Name).absolutePath();
    bool Ok = false;
    if (Kind == 0)
        Ok = ExportCsv(Name);
    else if (Kind == 1)
        Ok = ExportPng(Name);
    else
        Ok = ExportPdf(Name);
    // The export methods log their own failures, so only success is reported here.
    if (Ok)
        LogMessage("Saved " + S(Name), true);
}

// ---------------------------------------------------------------------------
// Exports

QString TfmLCR::ExportFolder() const
{
    // The remembered folder may have been deleted or lie on a drive that is no longer there; the
    // home folder then takes its place.
    if (!FExportFolder.isEmpty() && QFileInfo(FExportFolder).isDir())
        return FExportFolder;
    return QDir::homePath();
}

namespace {

// "Corrections: response (12 minutes ago), open (12 minutes ago), load (11
// minutes ago)", or "Corrections: none".
std::string CorrectionsInForce(const TImpedanceDisplay& D, const TCompensationRecord& C,
                               std::int64_t Now)
{
    std::string Text;
    const auto Add = [&](bool Applied, const char* Name, std::int64_t When) {
        if (!Applied)
            return;
        Text += (Text.empty() ? "" : ", ") + std::string(Name);
        // A time of 0 or less means that the moment is not known, and the correction is named
        // without an age.
        if (When > 0)
            Text += " (" + AgeText(When, Now) + " ago)";
    };
    Add(D.ResponseCorrected, "response", C.ResponseTime);
    Add(D.OpenCorrected, "open", C.OpenTime);
    Add(D.LoadCorrected, "load", C.LoadTime);
    return "Corrections: " + (Text.empty() ? std::string("none") : Text);
}

} // namespace

void TfmLCR::HoldChanged()
{
    // Released: the exports follow the latest reading again.
    if (!Readout->Held())
        FShown = FLatest;
    UpdateToneTable();
    UpdateComparator();
}

TToneTable* TfmLCR::ShowToneTable()
{
    // The table is made at the first request and then reused; this window is its parent and
    // deletes it. Until then UpdateToneTable has nothing to do.
    if (!FToneTable) {
        FToneTable = new TToneTable(this);
        FToneTable->resize(Scaled(0, 0, 520, 300).size());
    }
    UpdateToneTable();
    FToneTable->show();
    FToneTable->raise();
    return FToneTable;
}

void TfmLCR::UpdateToneTable()
{
    if (!FToneTable)
        return;
    if (FShown.Valid)
        FToneTable->ShowReading(FShown.Display, Readout->Circuit());
    else
        FToneTable->ShowNoReading();
}

TComparatorPanel* TfmLCR::ShowComparator()
{
    if (!FComparator) {
        FComparator = new TComparatorPanel(this);
        // Connected before SetEntries below, so that a stored entry that cannot be read reaches
        // the log.
        connect(FComparator, &TComparatorPanel::Problem, this,
                [this](const QString& Line) { LogMessage(S(Line), false); });
        // Only a pair of entries that was read without error is remembered, so a refused text does
        // not overwrite the stored one.
        connect(FComparator, &TComparatorPanel::EntriesChanged, this, [this] {
            FNominalText = FComparator->edNominal->text().trimmed();
            FToleranceText = FComparator->edTolerance->text().trimmed();
        });
        FComparator->SetEntries(FNominalText, FToleranceText);
    }
    // Gives a newly made panel the reading that is already on display.
    UpdateComparator();
    FComparator->show();
    FComparator->raise();
    return FComparator;
}

void TfmLCR::RecordWithDialog()
{
    const QString Name = QFileDialog::getSaveFileName(
        this, QString(), QDir(ExportFolder()).filePath(QStringLiteral("vornik-record.csv")),
        QStringLiteral("CSV files (*.csv)"));
    if (Name.isEmpty())
        return;
    FExportFolder = QFileInfo(Name).absolutePath();
    StartRecording(Name);
}

bool TfmLCR::StartRecording(const QString& Name)
{
    // One file at a time: a running recording is closed and reported before the new file is
    // opened.
    StopRecording();
    std::string Error;
    if (!FRecorder.Open(Name, ReadingsCsvHeader(), Error)) {
        LogMessage("Can not record to " + S(Name) + ": " + Error, false);
        return false;
    }
    LogMessage("Recording every display to " + S(Name) + ".", true);
    return true;
}

void TfmLCR::StopRecording()
{
    if (!FRecorder.IsOpen())
        return;
    // Count and name are taken before Close, so that the message does not depend on what the
    // recorder keeps afterwards.
    const int Displays = FRecorder.Displays();
    const QString Name = FRecorder.FileName();
    FRecorder.Close();
    LogMessage("Recording stopped: " + std::to_string(Displays) + " displays in " + S(Name) + ".",
               true);
}

QString TfmLCR::RecordingText() const
{
    if (!FRecorder.IsOpen())
        return {};
    return QStringLiteral("recording to %1: %2 displays")
        .arg(QFileInfo(FRecorder.FileName()).fileName())
        .arg(FRecorder.Displays());
}

void TfmLCR::RecordDisplay()
{
    if (!FRecorder.IsOpen())
        return;
    // The name is taken before Append, since the message below needs it even if the failed write
    // ends the recording.
    const QString Name = FRecorder.FileName();
    std::string Error;
    // Uses FDisplay and FSeries, not FShown, so displays go on being recorded while Hold keeps an
    // older one on screen.
    if (!FRecorder.Append(
            ReadingsCsvRows(FDisplayNumber, FDisplay, FSeries, Readout->Circuit(), Readout->Spot()),
            Error))
        LogMessage("Can not write " + S(Name) + ": " + Error + "; the recording is stopped.",
                   false);
}

void TfmLCR::UpdateComparator()
{
    if (FComparator)
        FComparator->ShowReadout(Readout->Shown());
}

namespace {

// A CSV field: quoted when it holds a comma, a quote or a line break, its
// control characters written as escapes.
std::string CsvField(const std::string& Text)
{
    // Line breaks are escapes after this step, so only commas and quotes still call for quoting.
    // The name Line In, "A" becomes "Line In, ""A""".
    const std::string Visible = S(VisibleText(Q(Text)));
    if (Visible.find_first_of(",\"") == std::string::npos)
        return Visible;
    std::string Out = "\"";
    for (const char c : Visible)
        Out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return Out + "\"";
}

// Appends Columns to every line of Csv.
std::string WithColumns(const std::string& Csv, const std::string& Columns)
{
    std::string Out;
    std::size_t From = 0;
    // The column text is repeated on each line: "a,b" and "1,2" on two lines with "x" give "a,b,x"
    // and "1,2,x". A last line without a line feed gets one, and a closing line feed adds no empty
    // line.
    while (From < Csv.size()) {
        const std::size_t End = Csv.find('\n', From);
        const std::size_t Stop = End == std::string::npos ? Csv.size() : End;
        Out += Csv.substr(From, Stop - From) + "," + Columns + "\n";
        From = Stop + 1;
    }
    return Out;
}

} // namespace

std::string TfmLCR::ReadingsCsv() const
{
    if (!FShown.Valid)
        return {};
    // The device names are those saved with the reading, so a later change of device does not
    // relabel it. Circuit and spot are the readout's present choices. The names are quoted before
    // WithColumns, as they may contain commas.
    return WithColumns(ReadingsCsvHeader(), "input_device,output_device") +
           WithColumns(ReadingsCsvRows(FShown.Number, FShown.Display, FShown.Series,
                                       Readout->Circuit(), Readout->Spot()),
                       CsvField(FShown.InputDevice) + "," + CsvField(FShown.OutputDevice));
}

std::vector<std::string> TfmLCR::ReadingLines() const
{
    // The result has four lines in a fixed order in either case, with empty texts where there is
    // no reading. ExportPng takes the first as its headline.
    const bool Has = Readout->HasReadings() && FShown.Valid;
    const TReadout& R = Readout->Shown();
    const std::string When =
        S(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    // With a reading R is the value that reading was computed with; without one it is the value
    // now in the entry.
    return {Has ? R.PrimaryText : std::string("no reading"),
            Has ? R.SecondaryText + "   (" + EquivalentCircuitName(R.Circuit) + " circuit)"
                : std::string(),
            Has ? "Spot " + R.SpotText : std::string(),
            "Fit: " + (Has ? FShown.Display.Caption : std::string("none")) +
                "   R = " + FloatToStr(Has ? FShown.Display.RefResistance : FRef.Ohms()) +
                " Ohm   " + When + "   Vornik " VORNIK_VERSION};
}

bool TfmLCR::CopyReading()
{
    if (!FShown.Valid || !Readout->HasReadings()) {
        LogMessage("There is no reading to copy yet.", false);
        return false;
    }
    std::string Text;
    // Empty lines are left out of the clipboard, though ReadingLines keeps them to hold the order.
    for (const std::string& Line : ReadingLines())
        if (!Line.empty())
            Text += Line + "\n";
    QGuiApplication::clipboard()->setText(Q(Text));
    return true;
}

bool TfmLCR::ExportCsv(const QString& FileName)
{
    const std::string Text = ReadingsCsv();
    if (Text.empty()) {
        LogMessage("There are no readings to export yet.", false);
        return false;
    }
    // QSaveFile writes to a temporary file and replaces the target only in commit, so a failure in
    // any of the three steps leaves an existing file as it was.
    QSaveFile File(FileName);
    if (!File.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        File.write(Text.data(), static_cast<qint64>(Text.size())) !=
            static_cast<qint64>(Text.size()) ||
        !File.commit()) {
        LogMessage("Can not write " + S(FileName) + ": " + S(File.errorString()), false);
        return false;
    }
    return true;
}

bool TfmLCR::ExportPng(const QString& FileName)
{
    // The chart at twice its size on screen, and below it a band with the
    // readout, the fitted value and the date, so that the picture stands on
    // its own.
    const int W = std::max(1, Chart1->width()) * 2;
    const int ChartH = std::max(1, Chart1->height()) * 2;
    // The chart is laid out at its size on screen and drawn at factor 2, so lines and labels grow
    // with it and the result is W by ChartH pixels.
    const QPixmap Chart = Chart1->toPixmap(W / 2, ChartH / 2, 2.0);
    // The reading shown (the one held, while Hold is on).
    const std::vector<std::string> Reading = ReadingLines();
    const QString Primary = Q(Reading[0]);
    std::vector<QString> Lines;
    for (std::size_t i = 1; i < Reading.size(); ++i)
        Lines.push_back(Q(Reading[i]));

    // The band's type in the picture's pixels: larger than the chart's own
    // labels (drawn at twice their size on screen), more in a wide picture;
    // a line wider than the picture wraps.
    const int Pad = std::max(4, W / 80);
    const int Room = std::max(1, W - 2 * Pad);
    // QFontInfo gives the pixel size really used, also for a font that is defined in points.
    const int ScreenPx = std::max(1, QFontInfo(font()).pixelSize());
    const int SmallPx = std::max(3 * ScreenPx, W / 80);
    QFont Big = font();
    Big.setBold(true);
    Big.setPixelSize(2 * SmallPx);
    QFont Small = font();
    Small.setPixelSize(SmallPx);
    // Measures with the width and wrapping used for drawing below, so the band is exactly as high
    // as its text. The rectangle's height is large enough not to limit the result.
    const auto Height = [Room](const QFont& Font, const QString& Text) {
        return QFontMetrics(Font)
            .boundingRect(QRect(0, 0, Room, 1 << 20), Qt::TextWordWrap, Text)
            .height();
    };
    int BandH = Pad + Height(Big, Primary) + Pad;
    for (const QString& Line : Lines)
        BandH += Height(Small, Line);
    QImage Image(W, ChartH + BandH, QImage::Format_RGB32);
    Image.fill(Qt::white);
    {
        // The painter lives in a block of its own, because it must have finished with the image
        // before the image is saved.
        QPainter P(&Image);
        P.drawPixmap(0, 0, Chart);
        int y = ChartH + Pad;
        P.setPen(Qt::black);
        P.setFont(Big);
        const int PrimaryH = Height(Big, Primary);
        P.drawText(QRect(Pad, y, Room, PrimaryH), Qt::AlignLeft | Qt::TextWordWrap, Primary);
        y += PrimaryH;
        P.setFont(Small);
        for (const QString& Line : Lines) {
            const int LineH = Height(Small, Line);
            P.drawText(QRect(Pad, y, Room, LineH), Qt::AlignLeft | Qt::TextWordWrap, Line);
            y += LineH;
        }
    }
    QSaveFile File(FileName);
    if (!File.open(QIODevice::WriteOnly | QIODevice::Truncate) || !Image.save(&File, "PNG") ||
        !File.commit()) {
        LogMessage("Can not write " + S(FileName), false);
        return false;
    }
    return true;
}

bool TfmLCR::ExportPdf(const QString& FileName)
{
    // The PDF holds the chart alone at its size on screen, without the band of readings that the
    // PNG has.
    if (!Chart1->savePdf(FileName, Chart1->width(), Chart1->height())) {
        LogMessage("Can not write " + S(FileName), false);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Message log

TLogEvent TfmLCR::LogSink()
{
    // The function holds a pointer to this window. It is given to the channels, which the
    // destructor therefore frees while the log still exists.
    return [this](const std::string& Text, bool Normal) { LogMessage(Text, Normal); };
}

void TfmLCR::LogMessage(const std::string& Text, bool Normal)
{
    if (BlankText(Text))
        return;
    QTextCharFormat Format;
    Format.setForeground(Normal ? reMes->palette().color(QPalette::Text) : QColor(Qt::red));
    QTextCursor Cursor(reMes->document());
    Cursor.movePosition(QTextCursor::End);
    // A new document already holds one empty block. The first line goes into it, and later ones
    // open a block of their own, so block numbers match line numbers.
    const bool Empty = reMes->document()->isEmpty() && FFirstLine;
    if (!Empty)
        Cursor.insertBlock();
    // The block remembers whether its line was normal, so LogLineNormal need not judge by the
    // colour.
    Cursor.block().setUserState(Normal ? 1 : 0);
    Cursor.insertText(VisibleText(Q(Text)), Format);
    // Moving the view's cursor to the end makes the log follow its newest line, even if the user
    // had scrolled up.
    reMes->setTextCursor(Cursor);
    reMes->ensureCursorVisible();
    if (QScrollBar* Bar = reMes->verticalScrollBar())
        Bar->setValue(Bar->maximum());
    if (FFirstLine) {
        FFirstLine = false;
        // The very first line is painted at once, before the start-up goes on.
        reMes->viewport()->repaint();
    }
}

int TfmLCR::LogLineCount() const
{
    // An empty document reports one block, so the count would be 1 before the first line.
    if (FFirstLine)
        return 0;
    return reMes->document()->blockCount();
}

QString TfmLCR::LogLine(int Index) const
{
    return reMes->document()->findBlockByNumber(Index).text();
}

bool TfmLCR::LogLineNormal(int Index) const
{
    // Error lines carry 0. A block that does not exist has the state -1 and therefore counts as
    // normal.
    return reMes->document()->findBlockByNumber(Index).userState() != 0;
}

// ---------------------------------------------------------------------------
// The view of the run control

void TfmLCR::Log(const std::string& Text, bool Normal)
{
    LogMessage(Text, Normal);
}

void TfmLCR::SetBottomAxis(bool Logarithmic, const std::string& Title)
{
    // The axis mode also switches the chart between its measurement and its calibration look, so
    // it is set before the title.
    Chart1->SetBottomAxisLogarithmic(Logarithmic);
    Chart1->SetBottomAxisTitle(Q(Title));
}

void TfmLCR::SetSeriesTitle(TSeries Series, const std::string& Title)
{
    // TSeries counts from 0 while the chart numbers its series from 1. The same shift is made in
    // the two methods below.
    Chart1->SetSeriesTitle(static_cast<int>(Series) + 1, Q(Title));
}

void TfmLCR::ClearSeries(TSeries Series)
{
    Chart1->ClearSeries(static_cast<int>(Series) + 1);
    Chart1->Redraw();
}

void TfmLCR::SetSeriesPoints(TSeries Series, const std::vector<double>& X,
                             const std::vector<double>& Y)
{
    const int n = static_cast<int>(Series) + 1;
    Chart1->ClearSeries(n);
    // If the lists differ in length, the surplus is dropped: 10 values of X with 8 of Y give 8
    // points.
    const size_t Count = std::min(X.size(), Y.size());
    for (size_t i = 0; i < Count; ++i)
        Chart1->AddXY(n, X[i], Y[i]);
    Chart1->Redraw();
}

void TfmLCR::SetImpedanceCaption(const std::string& Text)
{
    lblZ->setText(Q(Text));
    lblZ->adjustSize();
}

void TfmLCR::ShowRecording(bool Recording, const std::string& Caption)
{
    shLED->SetBrushColor(Recording ? QColor(Qt::red) : palette().color(QPalette::Button));
    btnStart->setText(Q(Caption));
    // Mode and devices are locked while recording, but the source selectors are not.
    // RunStateChanged locks these three again between calibration steps.
    rgRunMode->setEnabled(!Recording);
    cbIn->setEnabled(!Recording);
    cbOut->setEnabled(!Recording);
}

void TfmLCR::ShowRunMode(TRunMode Mode)
{
    // Checking the button by code raises no click, so the handler is called to update the prompt
    // and the drawing.
    SetRunModeIndex(Mode == TRunMode::Calibration ? 0 : 1);
    rgRunModeClick();
}

void TfmLCR::ShowReadings(const TImpedanceDisplay& Readings, const TSeriesValues& Series)
{
    if (FRemoteInstrument)
        FRemoteInstrument->Display(Readings);
    // FDisplay and FSeries follow the latest display and feed the recorder and the series label;
    // FLatest holds the same data with its number and devices for the exports.
    FDisplay = Readings;
    FSeries = Series;
    FHasReadings = true;
    FDisplayNumber = static_cast<int>(FRunControl->Estimate().GetDisplayCount());
    FLatest.Valid = true;
    FLatest.Display = Readings;
    FLatest.Series = Series;
    FLatest.Number = FDisplayNumber;
    FLatest.InputDevice = S(cbIn->currentText());
    FLatest.OutputDevice = S(cbOut->currentText());
    // With Hold on, FShown keeps the older reading, and with it the copy, the exports and the tone
    // table.
    if (!Readout->Held())
        FShown = FLatest;
    UpdateSeriesReadout();
    // This has to come before UpdateComparator, which takes its reading from the readout and would
    // otherwise compare the previous one.
    Readout->ShowReadings(
        Readings, Series, FRunControl->Hints().Note(),
        CorrectionsInForce(Readings, FRunControl->GetCompensation(), SystemSeconds()));
    UpdateToneTable();
    UpdateComparator();
    RecordDisplay();
}

void TfmLCR::UpdateSeriesReadout()
{
    lblSeries->setText(Q(SeriesReadout(FSeries)));
    lblSeries->adjustSize();
    // The label shows in measurement mode only, since in calibration its place belongs to the step
    // line.
    lblSeries->setVisible(RunModeIndex() == 1);
}

// ---------------------------------------------------------------------------
// Closing

bool TfmLCR::FormCloseQuery()
{
    // Freeing the channels handles pending events: a second request that
    // arrives inside (or during the start-up) is refused.
    if (FBusy)
        return false;
    const TBusyScope Busy(FBusy);
    // On the first request FClosing is false, so the work is done and the method returns false;
    // the flag is set only at the end. The second request skips the block and returns true.
    if (!FClosing) {
        try {
            DelayTimer->stop();
            StopRecording();
            // This inner handler takes only a failed write of the settings, so the rest of the
            // shutdown still follows.
            try {
                WriteSettings();
            } catch (const EIniFileError& e) {
                // The devices are freed and the mixer given back all the same;
                // the line stays in the log and reaches the terminal.
                const std::string Line = std::string("The settings were not saved: ") + e.what();
                LogMessage(Line, false);
                std::cerr << "vornik: " << S(VisibleText(Q(Line))) << std::endl;
            }
            // The server goes first so that no remote command arrives while the devices are being
            // freed. Then comes the same order as in the destructor: detach, input, output.
            FRemoteServer.reset();
            FRemoteInstrument.reset();
            FRunControl->Detach();
            FSignalIn.reset();
            FSignalOut.reset();
            // Makes ArrangeClientArea give the whole window to the log, where the user can read
            // what closing reported.
            FLogView = true;
            reMes->raise();
            ArrangeClientArea();
            reMes->setFocus();
            reMes->moveCursor(QTextCursor::End);
            reMes->ensureCursorVisible();
            reMes->viewport()->repaint();
        } catch (const std::exception&) {
            // If the shutdown fails in some other way, CanClose below becomes true and this first
            // request already closes the window. The destructor then frees what is left.
            FClosing = true;
        }
    }
    // Gives back the number format saved in FormCreate. A second request sets the same value
    // again.
    if (!FSavedNumericLocale.empty())
        std::setlocale(LC_NUMERIC, FSavedNumericLocale.c_str());
    const bool CanClose = FClosing;
    FClosing = true;
    return CanClose;
}

void TfmLCR::CloseInOrder()
{
    if (FBusy) {
        // Start-up or another close request is still handling events, so this tries again every 20
        // ms and does not wait inside the loop.
        QTimer::singleShot(20, this, &TfmLCR::CloseInOrder);
        return;
    }
    // The result is ignored: the shutdown work is done in this call, and the program ends without
    // the second request a user would make.
    FormCloseQuery();
    QApplication::quit();
}

void TfmLCR::closeEvent(QCloseEvent* Event)
{
    // Taken before the query changes it. The hint below appears only when this request did the
    // shutdown, and not when it was refused because of FBusy.
    const bool WasClosing = FClosing;
    if (FormCloseQuery()) {
        Event->accept();
    } else {
        Event->ignore();
        // The log view the first request left: say how to end the program.
        if (!WasClosing && FClosing && FLogView)
            LogMessage("Close the window again to quit.", true);
    }
}

#include "moc_uMainForm.cpp"
