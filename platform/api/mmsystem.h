// The sound-card services: waveform output, waveform input and mixer
// functions, records, constants and result codes under their customary names.
//
// Every function is called on the GUI thread. Notifications go to the
// message target passed as the callback "window" (CALLBACK_WINDOW with an
// HWND, see uMessageTarget.h) and are handled on the GUI thread, in order.
// Devices of every backend are numbered in one list from 0: real devices
// first, the simulated sound card last.
#pragma once

#include "WinTypes.h"

// Gives callers a C-style interface to playback, recording and volume controls: opaque handles,
// plain records, flag words and functions that report through an MMRESULT. A sound buffer is
// prepared for an open stream, queued with waveOutWrite or waveInAddBuffer, owned by the device
// until MM_WOM_DONE or MM_WIM_DATA returns it, and unprepared before its memory goes. Mixer access
// narrows step by step: device, line, control, then the control's values, with the ID found at one
// step serving as the key for the next. Records are exchanged by pointer and byte size, so callers
// and services must agree on their layout.
class TMessageTarget;
using HWND = TMessageTarget*;

// These structs are declared but not defined here, so callers can only pass handles along. A
// separate tag for each kind makes the compiler reject an HWAVEIN where an HWAVEOUT is expected; a
// single void* type would let the mix-up through.
struct HWAVEOUT__;
struct HWAVEIN__;
struct HMIXER__;
struct HMIXEROBJ__;
using HWAVEOUT = HWAVEOUT__*;
using HWAVEIN = HWAVEIN__*;
using HMIXER = HMIXER__*;
using HMIXEROBJ = HMIXEROBJ__*; // an open HMIXER, or a device ID cast to this type
using MMRESULT = UINT;
using MMVERSION = UINT;

// The length limits size the CHAR arrays in the records below and include the terminating NUL: a
// 32-element name holds at most 31 characters.
inline constexpr UINT MAXPNAMELEN = 32;
inline constexpr UINT MAXERRORLENGTH = 128;
inline constexpr UINT MIXER_SHORT_NAME_CHARS = 16;
inline constexpr UINT MIXER_LONG_NAME_CHARS = 64;
// Becomes 0xFFFFFFFF as a 32-bit UINT. Widened to a 64-bit UINT_PTR device ID it stays 0xFFFFFFFF,
// so it does not equal static_cast<UINT_PTR>(-1) there; compare it with this constant instead.
inline constexpr UINT WAVE_MAPPER = static_cast<UINT>(-1);

// ---- result codes ---------------------------------------------------------
inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
// Result codes lie in three separate ranges: general from 0, wave from 32 and mixer from 1024. One
// MMRESULT value therefore identifies its family without further context, and new codes must stay
// inside their own range.
inline constexpr MMRESULT MMSYSERR_BASE = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
inline constexpr MMRESULT MMSYSERR_NOTENABLED = 3;
inline constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_NODRIVER = 6;
inline constexpr MMRESULT MMSYSERR_NOMEM = 7;
inline constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
inline constexpr MMRESULT MMSYSERR_BADERRNUM = 9;
inline constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT MMSYSERR_HANDLEBUSY = 12;
inline constexpr MMRESULT MMSYSERR_INVALIDALIAS = 13;
inline constexpr MMRESULT MMSYSERR_BADDB = 14;
inline constexpr MMRESULT MMSYSERR_KEYNOTFOUND = 15;
inline constexpr MMRESULT MMSYSERR_READERROR = 16;
inline constexpr MMRESULT MMSYSERR_WRITEERROR = 17;
inline constexpr MMRESULT MMSYSERR_DELETEERROR = 18;
inline constexpr MMRESULT MMSYSERR_VALNOTFOUND = 19;
inline constexpr MMRESULT MMSYSERR_NODRIVERCB = 20;
inline constexpr MMRESULT MMSYSERR_MOREDATA = 21;
// Repeats the highest general code rather than adding one. It has to move along with any code
// appended here and stay below WAVERR_BASE, 32.
inline constexpr MMRESULT MMSYSERR_LASTERROR = 21;

// The base is also the first real code of its family, so WAVERR_BASE and WAVERR_BADFORMAT compare
// equal and cannot both be labels in one switch.
inline constexpr MMRESULT WAVERR_BASE = 32;
inline constexpr MMRESULT WAVERR_BADFORMAT = 32;
inline constexpr MMRESULT WAVERR_STILLPLAYING = 33;
inline constexpr MMRESULT WAVERR_UNPREPARED = 34;
inline constexpr MMRESULT WAVERR_SYNC = 35;
inline constexpr MMRESULT WAVERR_LASTERROR = 35;

// As with the wave codes, base and first code share a value: 1024 is MIXERR_INVALLINE.
inline constexpr MMRESULT MIXERR_BASE = 1024;
inline constexpr MMRESULT MIXERR_INVALLINE = 1024;
inline constexpr MMRESULT MIXERR_INVALCONTROL = 1025;
inline constexpr MMRESULT MIXERR_INVALVALUE = 1026;
inline constexpr MMRESULT MIXERR_LASTERROR = 1026;

// ---- notification messages ------------------------------------------------
inline constexpr UINT MM_WOM_OPEN = 0x3BB;
inline constexpr UINT MM_WOM_CLOSE = 0x3BC;
inline constexpr UINT MM_WOM_DONE = 0x3BD; // wParam: HWAVEOUT, lParam: WAVEHDR*
// The wave messages are consecutive, with open, close and data in the same order for both
// directions: 0x3BB to 0x3BD for output, 0x3BE to 0x3C0 for input.
inline constexpr UINT MM_WIM_OPEN = 0x3BE;
inline constexpr UINT MM_WIM_CLOSE = 0x3BF;
inline constexpr UINT MM_WIM_DATA = 0x3C0; // wParam: HWAVEIN, lParam: WAVEHDR*
inline constexpr UINT MM_MIXM_LINE_CHANGE = 0x3D0;
inline constexpr UINT MM_MIXM_CONTROL_CHANGE = 0x3D1; // wParam: HMIXER, lParam: control ID

// ---- open flags -----------------------------------------------------------
inline constexpr DWORD CALLBACK_TYPEMASK = 0x00070000;
// The callback kind is a field, not a set of independent bits. CALLBACK_NULL is 0 and cannot be
// found with a bit test, so mask with CALLBACK_TYPEMASK and compare the result.
inline constexpr DWORD CALLBACK_NULL = 0x00000000;
inline constexpr DWORD CALLBACK_WINDOW = 0x00010000;
// The low flags lie outside CALLBACK_TYPEMASK and can be combined with a callback kind: a query
// with CALLBACK_WINDOW is 0x00010001, and masking still yields CALLBACK_WINDOW.
inline constexpr DWORD WAVE_FORMAT_QUERY = 0x0001;
inline constexpr DWORD WAVE_ALLOWSYNC = 0x0002;

// ---- wave capabilities: dwFormats bits -------------------------------------
inline constexpr DWORD WAVE_INVALIDFORMAT = 0x00000000;
// Each sample rate has four bits, in the order mono 8-bit, stereo 8-bit, mono 16-bit, stereo
// 16-bit. The rates follow in the order 11.025, 22.05, 44.1, 48 and 96 kHz. For 44.1 kHz the group
// starts at bit 8; stereo adds 1 and 16-bit adds 2, giving bit 11, which is 0x800 or
// WAVE_FORMAT_4S16.
inline constexpr DWORD WAVE_FORMAT_1M08 = 0x00000001;
inline constexpr DWORD WAVE_FORMAT_1S08 = 0x00000002;
inline constexpr DWORD WAVE_FORMAT_1M16 = 0x00000004;
inline constexpr DWORD WAVE_FORMAT_1S16 = 0x00000008;
inline constexpr DWORD WAVE_FORMAT_2M08 = 0x00000010;
inline constexpr DWORD WAVE_FORMAT_2S08 = 0x00000020;
inline constexpr DWORD WAVE_FORMAT_2M16 = 0x00000040;
inline constexpr DWORD WAVE_FORMAT_2S16 = 0x00000080;
inline constexpr DWORD WAVE_FORMAT_4M08 = 0x00000100;
inline constexpr DWORD WAVE_FORMAT_4S08 = 0x00000200;
inline constexpr DWORD WAVE_FORMAT_4M16 = 0x00000400;
inline constexpr DWORD WAVE_FORMAT_4S16 = 0x00000800;
// The 44 names are second spellings of the same bits as the 4 names, so counting or listing both
// would report one format twice.
inline constexpr DWORD WAVE_FORMAT_44M08 = WAVE_FORMAT_4M08;
inline constexpr DWORD WAVE_FORMAT_44S08 = WAVE_FORMAT_4S08;
inline constexpr DWORD WAVE_FORMAT_44M16 = WAVE_FORMAT_4M16;
inline constexpr DWORD WAVE_FORMAT_44S16 = WAVE_FORMAT_4S16;
inline constexpr DWORD WAVE_FORMAT_48M08 = 0x00001000;
inline constexpr DWORD WAVE_FORMAT_48S08 = 0x00002000;
inline constexpr DWORD WAVE_FORMAT_48M16 = 0x00004000;
inline constexpr DWORD WAVE_FORMAT_48S16 = 0x00008000;
// The 96 kHz group begins at bit 16, so a format mask cut down to a WORD loses it entirely.
inline constexpr DWORD WAVE_FORMAT_96M08 = 0x00010000;
inline constexpr DWORD WAVE_FORMAT_96S08 = 0x00020000;
inline constexpr DWORD WAVE_FORMAT_96M16 = 0x00040000;
inline constexpr DWORD WAVE_FORMAT_96S16 = 0x00080000;

// ---- wave records ---------------------------------------------------------
inline constexpr DWORD WHDR_DONE = 0x00000001;
// These bits share dwFlags with the loop marks, so a state change has to set or clear its own bit
// and leave the rest; assigning the whole word would drop WHDR_PREPARED or a loop mark.
inline constexpr DWORD WHDR_PREPARED = 0x00000002;
// The loop marks name the first and last buffer of a repeated run. One buffer can be both, with
// 0x0C set, and then repeats by itself.
inline constexpr DWORD WHDR_BEGINLOOP = 0x00000004;
inline constexpr DWORD WHDR_ENDLOOP = 0x00000008;
inline constexpr DWORD WHDR_INQUEUE = 0x00000010;

// One buffer of a stream. The memory at lpData stays in place from prepare
// to unprepare; the device owns the header while WHDR_INQUEUE is set.
struct WAVEHDR
{
    char* lpData;
    DWORD dwBufferLength;  // bytes
    DWORD dwBytesRecorded; // input: bytes filled (also for a buffer handed back by reset)
    // Carries a value of the caller's own along with the buffer, wide enough for a pointer, so the
    // handler of a done or data message can find its context from the header alone.
    DWORD_PTR dwUser;
    DWORD dwFlags;
    DWORD dwLoops; // output: times the loop from BEGINLOOP to ENDLOOP plays
    WAVEHDR* lpNext;
    DWORD_PTR reserved;
};
using PWAVEHDR = WAVEHDR*;
using LPWAVEHDR = WAVEHDR*;

// The caller passes the size of this record as cbwoc. It is not interchangeable with WAVEINCAPSA:
// both match up to wReserved1, but only this one ends with dwSupport, so each needs its own
// sizeof.
struct WAVEOUTCAPSA
{
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    // Holds 31 characters and the NUL, so a longer device name can only appear shortened, and two
    // long names with the same beginning may look alike. Tell devices apart by ID.
    CHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
    DWORD dwSupport;
};

// Has no dwSupport member, which makes it shorter than the output record; pass sizeof(WAVEINCAPSA)
// as cbwic.
struct WAVEINCAPSA
{
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    CHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
};

// The time types are single-bit values, yet wType names one format at a time and thereby the union
// member that is valid.
inline constexpr UINT TIME_MS = 0x0001;
inline constexpr UINT TIME_SAMPLES = 0x0002;
inline constexpr UINT TIME_BYTES = 0x0004;

// wType works in both directions: the caller writes the format it wants and must read it again
// after the call before choosing a union member. A request for TIME_MS comes back as TIME_SAMPLES;
// with u.sample at 44100 on a 44.1 kHz stream, one second has passed, not 44.
struct MMTIME
{
    UINT wType; // TIME_SAMPLES: frames; other types are answered in TIME_SAMPLES too
    union {
        DWORD ms;
        // At 48000 frames per second a 32-bit count wraps after 4294967296 / 48000, about 89478
        // seconds or 24.9 hours. Unsigned subtraction of two readings still gives the right
        // distance across one wrap.
        DWORD sample;
        DWORD cb;
        DWORD ticks;
    } u;
};
using LPMMTIME = MMTIME*;

// ---- mixer constants ------------------------------------------------------
inline constexpr DWORD MIXER_OBJECTF_HANDLE = 0x80000000;
// Tells the mixer functions how to read an HMIXEROBJ. The top bit says whether it is an open
// handle or a device ID, the other bits which kind of device. Since this value is 0, leaving the
// flag out means a mixer device ID.
inline constexpr DWORD MIXER_OBJECTF_MIXER = 0x00000000;
inline constexpr DWORD MIXER_OBJECTF_HMIXER = MIXER_OBJECTF_HANDLE | MIXER_OBJECTF_MIXER;
inline constexpr DWORD MIXER_OBJECTF_WAVEOUT = 0x10000000;
// Works out to 0x90000000: 0x80000000 for a handle plus 0x10000000 for wave output.
inline constexpr DWORD MIXER_OBJECTF_HWAVEOUT = MIXER_OBJECTF_HANDLE | MIXER_OBJECTF_WAVEOUT;
inline constexpr DWORD MIXER_OBJECTF_WAVEIN = 0x20000000;
inline constexpr DWORD MIXER_OBJECTF_HWAVEIN = MIXER_OBJECTF_HANDLE | MIXER_OBJECTF_WAVEIN;
// Covers the top four bits only, while the query masks below cover the lowest four. Both choices
// travel in one argument: 0x80000002 asks by line ID on an open mixer handle.
inline constexpr DWORD MIXER_OBJECTF_TYPEMASK = 0xF0000000;

inline constexpr DWORD MIXERLINE_LINEF_ACTIVE = 0x00000001;
inline constexpr DWORD MIXERLINE_LINEF_DISCONNECTED = 0x00008000;
// Separates the two levels of lines: set on a source line, clear on the destination it feeds.
inline constexpr DWORD MIXERLINE_LINEF_SOURCE = 0x80000000;

// Destination types stay below 0x1000 and source types start there, so comparing with the FIRST
// and LAST bounds tells the direction. These bounds are aliases of real types, not extra ones.
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_FIRST = 0x00000000;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_UNDEFINED = 0x00000000;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_DIGITAL = 0x00000001;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_LINE = 0x00000002;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_MONITOR = 0x00000003;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_SPEAKERS = 0x00000004;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_HEADPHONES = 0x00000005;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_TELEPHONE = 0x00000006;
// The destination that stands for recording; lines such as a microphone appear as sources beneath
// it.
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_WAVEIN = 0x00000007;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_VOICEIN = 0x00000008;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_LAST = 0x00000008;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_FIRST = 0x00001000;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED = 0x00001000;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_DIGITAL = 0x00001001;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_LINE = 0x00001002;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE = 0x00001003;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER = 0x00001004;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC = 0x00001005;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_TELEPHONE = 0x00001006;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_PCSPEAKER = 0x00001007;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT = 0x00001008;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY = 0x00001009;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_ANALOG = 0x0000100A;
inline constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_LAST = 0x0000100A;

inline constexpr DWORD MIXERLINE_TARGETTYPE_UNDEFINED = 0;
inline constexpr DWORD MIXERLINE_TARGETTYPE_WAVEOUT = 1;
inline constexpr DWORD MIXERLINE_TARGETTYPE_WAVEIN = 2;
inline constexpr DWORD MIXERLINE_TARGETTYPE_MIDIOUT = 3;
inline constexpr DWORD MIXERLINE_TARGETTYPE_MIDIIN = 4;
inline constexpr DWORD MIXERLINE_TARGETTYPE_AUX = 5;

// The query kinds are numbers, not bits: 3 means by component type, not source combined with line
// ID. Mask with MIXER_GETLINEINFOF_QUERYMASK and compare. The kind also decides which MIXERLINEA
// members the caller fills in as the key, such as dwDestination and dwSource together for a
// source.
inline constexpr DWORD MIXER_GETLINEINFOF_DESTINATION = 0x00000000;
inline constexpr DWORD MIXER_GETLINEINFOF_SOURCE = 0x00000001;
inline constexpr DWORD MIXER_GETLINEINFOF_LINEID = 0x00000002;
inline constexpr DWORD MIXER_GETLINEINFOF_COMPONENTTYPE = 0x00000003;
inline constexpr DWORD MIXER_GETLINEINFOF_TARGETTYPE = 0x00000004;
inline constexpr DWORD MIXER_GETLINEINFOF_QUERYMASK = 0x0000000F;

// A uniform control has one setting for all channels of its line, so its details are exchanged
// with cChannels at 1. A multiple control has cMultipleItems values for each channel instead of
// one.
inline constexpr DWORD MIXERCONTROL_CONTROLF_UNIFORM = 0x00000001;
inline constexpr DWORD MIXERCONTROL_CONTROLF_MULTIPLE = 0x00000002;
inline constexpr DWORD MIXERCONTROL_CONTROLF_DISABLED = 0x80000000;

// A control type is packed from four fields: class in the top four bits, subclass in the next
// four, units in the next eight, and a number in the low sixteen. MIXERCONTROL_CONTROLTYPE_VOLUME,
// 0x50030001, splits into fader, subclass 0, unsigned units, number 1.
inline constexpr DWORD MIXERCONTROL_CT_CLASS_MASK = 0xF0000000;
inline constexpr DWORD MIXERCONTROL_CT_CLASS_CUSTOM = 0x00000000;
inline constexpr DWORD MIXERCONTROL_CT_CLASS_METER = 0x10000000;
inline constexpr DWORD MIXERCONTROL_CT_CLASS_SWITCH = 0x20000000;
inline constexpr DWORD MIXERCONTROL_CT_CLASS_NUMBER = 0x30000000;
inline constexpr DWORD MIXERCONTROL_CT_CLASS_SLIDER = 0x40000000;
inline constexpr DWORD MIXERCONTROL_CT_CLASS_FADER = 0x50000000;
inline constexpr DWORD MIXERCONTROL_CT_CLASS_TIME = 0x60000000;
inline constexpr DWORD MIXERCONTROL_CT_CLASS_LIST = 0x70000000;
// The subclass has meaning only together with its class: 0x01000000 is a button among switches,
// milliseconds among times and multiple selection among lists. Test the class first.
inline constexpr DWORD MIXERCONTROL_CT_SUBCLASS_MASK = 0x0F000000;
inline constexpr DWORD MIXERCONTROL_CT_SC_SWITCH_BOOLEAN = 0x00000000;
inline constexpr DWORD MIXERCONTROL_CT_SC_SWITCH_BUTTON = 0x01000000;
inline constexpr DWORD MIXERCONTROL_CT_SC_METER_POLLED = 0x00000000;
inline constexpr DWORD MIXERCONTROL_CT_SC_TIME_MICROSECS = 0x00000000;
inline constexpr DWORD MIXERCONTROL_CT_SC_TIME_MILLISECS = 0x01000000;
inline constexpr DWORD MIXERCONTROL_CT_SC_LIST_SINGLE = 0x00000000;
inline constexpr DWORD MIXERCONTROL_CT_SC_LIST_MULTIPLE = 0x01000000;
// The units field indicates how a value is stored, and so whether the boolean, signed or unsigned
// detail record fits the control.
inline constexpr DWORD MIXERCONTROL_CT_UNITS_MASK = 0x00FF0000;
inline constexpr DWORD MIXERCONTROL_CT_UNITS_CUSTOM = 0x00000000;
inline constexpr DWORD MIXERCONTROL_CT_UNITS_BOOLEAN = 0x00010000;
inline constexpr DWORD MIXERCONTROL_CT_UNITS_SIGNED = 0x00020000;
inline constexpr DWORD MIXERCONTROL_CT_UNITS_UNSIGNED = 0x00030000;
inline constexpr DWORD MIXERCONTROL_CT_UNITS_DECIBELS = 0x00040000;
inline constexpr DWORD MIXERCONTROL_CT_UNITS_PERCENT = 0x00050000;

inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_CUSTOM = 0x00000000;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_BOOLEANMETER = 0x10010000;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_SIGNEDMETER = 0x10020000;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_PEAKMETER = 0x10020001;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_UNSIGNEDMETER = 0x10030000;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_BOOLEAN = 0x20010000;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_ONOFF = 0x20010001;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_MUTE = 0x20010002;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_MONO = 0x20010003;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_LOUDNESS = 0x20010004;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_STEREOENH = 0x20010005;
// Its low sixteen bits do not continue the run of the switches above, so code must not assume that
// the numbers within a class are dense.
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_BASS_BOOST = 0x20012277;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_BUTTON = 0x21010000;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_DECIBELS = 0x30040000;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_SIGNED = 0x30020000;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_UNSIGNED = 0x30030000;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_PERCENT = 0x30050000;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_SLIDER = 0x40020000;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_PAN = 0x40020001;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_QSOUNDPAN = 0x40020002;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_FADER = 0x50030000;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_VOLUME = 0x50030001;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_BASS = 0x50030002;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_TREBLE = 0x50030003;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_EQUALIZER = 0x50030004;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_MICROTIME = 0x60030000;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_MILLITIME = 0x61030000;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_SINGLESELECT = 0x70010000;
// MUX and MIXER differ only in the subclass bit 0x01000000: the first selects one item from its
// list, the second allows several at once.
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_MUX = 0x70010001;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_MULTIPLESELECT = 0x71010000;
inline constexpr DWORD MIXERCONTROL_CONTROLTYPE_MIXER = 0x71010001;

// The query kind decides which input members of MIXERLINECONTROLSA count: the line ID for all
// controls, dwControlID for one by ID, or the line ID with dwControlType for one by type.
inline constexpr DWORD MIXER_GETLINECONTROLSF_ALL = 0x00000000;
inline constexpr DWORD MIXER_GETLINECONTROLSF_ONEBYID = 0x00000001;
inline constexpr DWORD MIXER_GETLINECONTROLSF_ONEBYTYPE = 0x00000002;
inline constexpr DWORD MIXER_GETLINECONTROLSF_QUERYMASK = 0x0000000F;

inline constexpr DWORD MIXER_GETCONTROLDETAILSF_VALUE = 0x00000000;
inline constexpr DWORD MIXER_GETCONTROLDETAILSF_LISTTEXT = 0x00000001;
inline constexpr DWORD MIXER_GETCONTROLDETAILSF_QUERYMASK = 0x0000000F;
// The set flags reuse the numbers of the get flags with other meanings: 1 is list text when
// reading but custom when writing, so the two groups must not be mixed.
inline constexpr DWORD MIXER_SETCONTROLDETAILSF_VALUE = 0x00000000;
inline constexpr DWORD MIXER_SETCONTROLDETAILSF_CUSTOM = 0x00000001;
inline constexpr DWORD MIXER_SETCONTROLDETAILSF_QUERYMASK = 0x0000000F;

// ---- mixer records --------------------------------------------------------
struct MIXERCAPSA
{
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    CHAR szPname[MAXPNAMELEN];
    DWORD fdwSupport;
    // Destinations are numbered from 0, so a walk over the lines runs from 0 to cDestinations - 1.
    DWORD cDestinations;
};

// Serves as question and answer at once: the caller sets cbStruct and the key members for its
// query kind, and the call fills in the rest. Set the keys again before reusing the record for
// another query.
struct MIXERLINEA
{
    DWORD cbStruct; // sizeof(MIXERLINEA)
    DWORD dwDestination;
    DWORD dwSource;
    DWORD dwLineID;
    DWORD fdwLine;
    DWORD_PTR dwUser;
    DWORD dwComponentType;
    DWORD cChannels;
    // For a destination, the number of source lines feeding it. With 3 connections, dwSource runs
    // over 0, 1 and 2 in the source queries.
    DWORD cConnections;
    // Tells the caller how many MIXERCONTROLA elements to allocate before asking for all controls
    // of the line.
    DWORD cControls;
    CHAR szShortName[MIXER_SHORT_NAME_CHARS];
    CHAR szName[MIXER_LONG_NAME_CHARS];
    struct
    {
        DWORD dwType;
        DWORD dwDeviceID;
        WORD wMid;
        WORD wPid;
        MMVERSION vDriverVersion;
        CHAR szPname[MAXPNAMELEN];
    } Target;
};

struct MIXERCONTROLA
{
    DWORD cbStruct; // sizeof(MIXERCONTROLA)
    DWORD dwControlID;
    DWORD dwControlType;
    DWORD fdwControl;
    // Counts items per channel and matters only with MIXERCONTROL_CONTROLF_MULTIPLE set in
    // fdwControl.
    DWORD cMultipleItems;
    CHAR szShortName[MIXER_SHORT_NAME_CHARS];
    CHAR szName[MIXER_LONG_NAME_CHARS];
    // Both pairs overlay the same bytes, so the control's units decide which to read: a signed
    // minimum of -1 would appear as 4294967295 through dwMinimum. The reserved array sets the size
    // of the union at six DWORDs whichever pair is used.
    union {
        struct
        {
            LONG lMinimum;
            LONG lMaximum;
        } s1;
        struct
        {
            DWORD dwMinimum;
            DWORD dwMaximum;
        } s2;
        DWORD dwReserved[6];
    } Bounds;
    // Shares its storage in the same way: cSteps is the number of steps in the control's range,
    // while cbCustomData is a byte size for custom controls.
    union {
        DWORD cSteps;
        DWORD cbCustomData;
        DWORD dwReserved[6];
    } Metrics;
};

struct MIXERLINECONTROLSA
{
    DWORD cbStruct; // sizeof(MIXERLINECONTROLSA)
    DWORD dwLineID;
    // The two keys occupy the same four bytes, so storing one destroys the other; the query flag
    // says which one is meant.
    union {
        DWORD dwControlID;
        DWORD dwControlType;
    };
    DWORD cControls;
    DWORD cbmxctrl; // sizeof(MIXERCONTROLA)
    // Points to an array supplied by the caller, with room for cControls elements of cbmxctrl
    // bytes each. For a query by ID or type, one element is enough.
    MIXERCONTROLA* pamxctrl;
};

struct MIXERCONTROLDETAILS
{
    DWORD cbStruct; // sizeof(MIXERCONTROLDETAILS)
    DWORD dwControlID;
    DWORD cChannels;
    // The pointer makes this union wider than a DWORD on 64-bit builds, and padding then surrounds
    // the neighbouring members: the record takes 40 bytes there against 24 on 32-bit. Always take
    // cbStruct from sizeof. For a control without multiple items, cMultipleItems is 0.
    union {
        HWND hwndOwner;
        DWORD cMultipleItems;
    };
    DWORD cbDetails; // size of one element
    // The values of one channel lie together. With 2 channels and 3 items there are 6 elements,
    // and item 2 of channel 1 is at 1 * 3 + 2 = 5; with 4-byte elements the array takes 24 bytes.
    // The caller owns this memory, and cbDetails must match its element type.
    void* paDetails; // cChannels x max(1, cMultipleItems) elements, channel-major
};

struct MIXERCONTROLDETAILS_LISTTEXTA
{
    DWORD dwParam1; // the line ID of the line this item selects
    DWORD dwParam2;
    CHAR szName[MIXER_LONG_NAME_CHARS];
};

struct MIXERCONTROLDETAILS_BOOLEAN
{
    LONG fValue;
};
struct MIXERCONTROLDETAILS_SIGNED
{
    LONG lValue;
};
struct MIXERCONTROLDETAILS_UNSIGNED
{
    DWORD dwValue;
};
// Callers pass these sizes as cbDetails and the elements are packed into an array, so a change of
// width would shift every value after the first. The checks stop the build if DWORD or LONG is not
// 32 bits wide, as a LONG defined as long would be on 64-bit Linux.
static_assert(sizeof(MIXERCONTROLDETAILS_UNSIGNED) == 4);
static_assert(sizeof(MIXERCONTROLDETAILS_BOOLEAN) == 4);

// ---- waveform output --------------------------------------------------------
UINT waveOutGetNumDevs();
MMRESULT waveOutGetDevCapsA(UINT_PTR uDeviceID, WAVEOUTCAPSA* pwoc, UINT cbwoc);
MMRESULT waveOutGetErrorTextA(MMRESULT mmrError, char* pszText, UINT cchText);
// dwCallback: an HWND cast to DWORD_PTR with CALLBACK_WINDOW. With
// WAVE_FORMAT_QUERY only the format is checked and nothing is opened.
MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                     DWORD_PTR dwInstance, DWORD fdwOpen);
MMRESULT waveOutClose(HWAVEOUT hwo);
// Must come before the first waveOutWrite of a header, with lpData and dwBufferLength already set.
// A prepared header can be queued again each time it comes back.
MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh);
// Gets queued buffers back without waiting for them to play out, which makes it the step before
// unpreparing headers and closing a stream that is still busy.
MMRESULT waveOutReset(HWAVEOUT hwo);
MMRESULT waveOutGetPosition(HWAVEOUT hwo, MMTIME* pmmt, UINT cbmmt);

// ---- waveform input ---------------------------------------------------------
UINT waveInGetNumDevs();
MMRESULT waveInGetDevCapsA(UINT_PTR uDeviceID, WAVEINCAPSA* pwic, UINT cbwic);
MMRESULT waveInGetErrorTextA(MMRESULT mmrError, char* pszText, UINT cchText);
MMRESULT waveInOpen(HWAVEIN* phwi, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                    DWORD_PTR dwInstance, DWORD fdwOpen);
MMRESULT waveInClose(HWAVEIN hwi);
MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh);
// Queues an empty buffer for the device to fill. Several should be waiting at once, so that
// recording has somewhere to go while the GUI thread handles the one just returned.
MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveInStart(HWAVEIN hwi);
MMRESULT waveInStop(HWAVEIN hwi);
MMRESULT waveInReset(HWAVEIN hwi);
// TIME_SAMPLES: frames recorded since the stream was opened or last reset
// (a 32-bit count that wraps).
MMRESULT waveInGetPosition(HWAVEIN hwi, MMTIME* pmmt, UINT cbmmt);

// ---- mixer ------------------------------------------------------------------
UINT mixerGetNumDevs();
MMRESULT mixerGetDevCapsA(UINT_PTR uMxId, MIXERCAPSA* pmxcaps, UINT cbmxcaps);
// hmxobj with MIXER_OBJECTF_WAVEIN / _WAVEOUT: a wave device ID cast to HMIXEROBJ.
MMRESULT mixerGetID(HMIXEROBJ hmxobj, UINT* puMxId, DWORD fdwId);
MMRESULT mixerOpen(HMIXER* phmx, UINT uMxId, DWORD_PTR dwCallback, DWORD_PTR dwInstance,
                   DWORD fdwOpen);
MMRESULT mixerClose(HMIXER hmx);
MMRESULT mixerGetLineInfoA(HMIXEROBJ hmxobj, MIXERLINEA* pmxl, DWORD fdwInfo);
// The caller's array must be allocated beforehand, so the usual order is mixerGetLineInfoA for
// cControls first and then this call.
MMRESULT mixerGetLineControlsA(HMIXEROBJ hmxobj, MIXERLINECONTROLSA* pmxlc, DWORD fdwControls);
MMRESULT mixerGetControlDetailsA(HMIXEROBJ hmxobj, MIXERCONTROLDETAILS* pmxcd, DWORD fdwDetails);
MMRESULT mixerSetControlDetails(HMIXEROBJ hmxobj, MIXERCONTROLDETAILS* pmxcd, DWORD fdwDetails);

// The unsuffixed names are inline functions, not macros, so they obey scope and do not rewrite
// other identifiers spelled the same. They pass arguments and result through unchanged.
inline MMRESULT mixerGetDevCaps(UINT_PTR id, MIXERCAPSA* caps, UINT cb)
{
    return mixerGetDevCapsA(id, caps, cb);
}
inline MMRESULT mixerGetLineInfo(HMIXEROBJ h, MIXERLINEA* l, DWORD f)
{
    return mixerGetLineInfoA(h, l, f);
}
inline MMRESULT mixerGetLineControls(HMIXEROBJ h, MIXERLINECONTROLSA* c, DWORD f)
{
    return mixerGetLineControlsA(h, c, f);
}
// Reading needs a suffixed form because list text contains characters; mixerSetControlDetails has
// no suffix and hence no wrapper.
inline MMRESULT mixerGetControlDetails(HMIXEROBJ h, MIXERCONTROLDETAILS* d, DWORD f)
{
    return mixerGetControlDetailsA(h, d, f);
}
