// One-line descriptions of a mixer line and a mixer control, used in mixer
// error lines and in the mixer structure report. They only read the record.
#pragma once

#include "mmsystem.h"

#include <string>

// "\"" + name + "\": " + [target type] + " " + <component type> + " Ch= " +
// channels + " Ctrls= " + controls. Unknown types give no text.
void MixerLineToStr(const MIXERLINEA& Line, std::string& Text);
std::string MixerLineToStr(const MIXERLINEA& Line);

// "\"" + name + "\" " + <control type> + " |" + " DISABLED " / " MULTIPLE " /
// " UNIFORM " as flagged + "| Multi= " + items + " ID= " + control ID.
void MixerControlToStr(const MIXERCONTROLA& Control, std::string& Text);
std::string MixerControlToStr(const MIXERCONTROLA& Control);
