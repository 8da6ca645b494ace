// The program's icon (data/vornik.svg, built into the program) as a window
// icon, drawn at the sizes desktops and task bars ask for.
//
// GUI thread only (it paints).
#pragma once

#include <QIcon>

// Empty when the built-in picture cannot be read.
QIcon ProgramIcon();
