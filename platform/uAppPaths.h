// Where the program keeps its files: next to its executable, named like it
// with another extension ("vornik" -> "vornik.ini", "vornik.txt"); when the
// executable's folder cannot be written or is a folder of installed programs
// (an installed program, also when root runs it), the same file names in
// $XDG_CONFIG_HOME/vornik/ (~/.config/vornik/ when the variable is unset or
// empty), a folder made on demand.
#pragma once

#include <functional>
#include <string>

namespace vornik::platform {

// Absolute path of the running executable (/proc/self/exe); empty when unknown.
std::string ExecutablePath();

// True for a folder of installed programs: /usr/bin, /usr/local/bin, /bin
// and their sbin, and the folder this build installs its programs to
// (compared after resolving links). The program never keeps its files there.
bool IsSystemProgramFolder(const std::string& Folder);

// The program file's path with its extension replaced by Extension (given
// with its dot, ".ini"), in the first usable of: the executable's folder
// (writable and not a system program folder), the per-user configuration
// folder. When neither can be written the path in the configuration folder
// is answered all the same.
std::string ProgramFilePath(const std::string& Extension);

// The same choice for a given executable path and configuration base (the
// value of XDG_CONFIG_HOME, may be empty) and home folder; used by the
// function above and by tests.
std::string ProgramFilePathFor(const std::string& Executable, const std::string& Extension,
                               const std::string& XdgConfigHome, const std::string& Home);
// The same with the test for a writable folder given.
std::string ProgramFilePathFor(const std::string& Executable, const std::string& Extension,
                               const std::string& XdgConfigHome, const std::string& Home,
                               const std::function<bool(const std::string& Folder)>& Writable);

// The settings file (".ini") and the mixer report (".txt").
inline std::string SettingsFilePath()
{
    return ProgramFilePath(".ini");
}
inline std::string ReportFilePath()
{
    return ProgramFilePath(".txt");
}

} // namespace vornik::platform
