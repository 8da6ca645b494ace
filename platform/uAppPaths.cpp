/*
 * Picks the folder and name for a program file such as the settings. ProgramFilePath gathers the
 * executable's path and the environment, and the two ProgramFilePathFor overloads decide from
 * their arguments alone, the longer one with the writability test passed in. The executable's
 * folder is tried first, then the per-user one.
 */
#include "uAppPaths.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vornik::platform {

std::string ExecutablePath()
{
    std::error_code ec;
    const fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

bool IsSystemProgramFolder(const std::string& Folder)
{
    if (Folder.empty())
        return false;
    std::error_code ec;
    // Both sides are resolved before comparing, so where /bin is a link to /usr/bin either
    // spelling matches.
    const fs::path folder = fs::weakly_canonical(fs::path(Folder), ec);
    if (ec)
        return false;
    static const char* const Folders[] = {
        "/bin",
        "/sbin",
        "/usr/bin",
        "/usr/sbin",
        "/usr/local/bin",
        "/usr/local/sbin",
#ifdef VORNIK_INSTALL_BINDIR
        VORNIK_INSTALL_BINDIR,
#endif
    };
    for (const char* f : Folders) {
        const fs::path system = fs::weakly_canonical(fs::path(f), ec);
        if (!ec && system == folder)
            return true;
    }
    return false;
}

std::string ProgramFilePathFor(const std::string& Executable, const std::string& Extension,
                               const std::string& XdgConfigHome, const std::string& Home)
{
    // Both tests are needed: access lets root write nearly anywhere, installed folders included.
    return ProgramFilePathFor(Executable, Extension, XdgConfigHome, Home, [](const std::string& f) {
        return !IsSystemProgramFolder(f) && ::access(f.c_str(), W_OK) == 0;
    });
}

std::string ProgramFilePathFor(const std::string& Executable, const std::string& Extension,
                               const std::string& XdgConfigHome, const std::string& Home,
                               const std::function<bool(const std::string& Folder)>& Writable)
{
    // An unknown executable becomes a bare name with no parent folder, which leads to the
    // configuration folder. "/opt/a/vornik" with ".ini" gives "/opt/a/vornik.ini" if /opt/a is
    // writable.
    fs::path exe = Executable.empty() ? fs::path("vornik") : fs::path(Executable);
    fs::path name = exe.filename();
    if (name.empty())
        name = "vornik";
    name.replace_extension(Extension);

    const fs::path folder = exe.parent_path();
    if (!folder.empty() && Writable(folder.string()))
        return (folder / name).string();

    fs::path base;
    // A relative XDG_CONFIG_HOME counts as unset.
    if (!XdgConfigHome.empty() && fs::path(XdgConfigHome).is_absolute())
        base = XdgConfigHome;
    else
        base = fs::path(Home.empty() ? "." : Home) / ".config";
    const fs::path config = base / "vornik";
    std::error_code ec;
    fs::create_directories(config, ec); // a failure shows when the file is written
    return (config / name).string();
}

std::string ProgramFilePath(const std::string& Extension)
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    return ProgramFilePathFor(ExecutablePath(), Extension, xdg ? xdg : "", home ? home : "");
}

} // namespace vornik::platform
