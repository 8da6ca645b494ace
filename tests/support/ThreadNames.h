// The names of this process's threads, from /proc/self/task/*/comm.
#pragma once

#include <dirent.h>

#include <fstream>
#include <set>
#include <string>

namespace threadnames {

// Reads the comm file of each entry under /proc/self/task. The multiset keeps duplicates, so two
// threads of one name count twice; a thread that ends before its file is read is left out, and a
// failed opendir gives an empty set.
inline std::multiset<std::string> ThreadNames()
{
    std::multiset<std::string> Names;
    DIR* Dir = opendir("/proc/self/task");
    if (!Dir)
        return Names;
    while (const dirent* E = readdir(Dir)) {
        if (E->d_name[0] == '.')
            continue;
        std::ifstream Comm(std::string("/proc/self/task/") + E->d_name + "/comm");
        std::string Name;
        if (std::getline(Comm, Name))
            Names.insert(Name);
    }
    closedir(Dir);
    return Names;
}

} // namespace threadnames
