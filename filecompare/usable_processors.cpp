#include "usable_processors.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int processors_of_affinity_mask()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Refused where the system has more processors than this set holds.
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        return CPU_COUNT(&allowed);
    return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

// The words of a line of one of the kernel's files, split at blanks.
std::vector<std::string> words_of(const std::string& line, char separator = ' ')
{
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t end; (end = line.find(separator, start)) != std::string::npos; start = end + 1)
        words.push_back(line.substr(start, end - start));
    words.push_back(line.substr(start));
    return words;
}

// Each line of the file, without its newline; none where it cannot be read.
std::vector<std::string> lines_of(const std::string& path)
{
    std::vector<std::string> lines;
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
        return lines;
    char* line = nullptr;
    std::size_t capacity = 0;
    for (ssize_t length; (length = getline(&line, &capacity, file)) > 0;)
        lines.emplace_back(line, static_cast<std::size_t>(length) - (line[length - 1] == '\n'));
    std::free(line);
    std::fclose(file);
    return lines;
}

// A word that is a whole decimal number: cpu.max holds "max" where it sets
// no quota.
bool read_number(const std::string& word, long long& number)
{
    char* end = nullptr;
    number = std::strtoll(word.c_str(), &end, 10);
    return !word.empty() && *end == '\0';
}

// A control group hierarchy that may hold CPU quotas: where it is
// mounted, and the process's own group below that mount point.
struct quota_hierarchy {
    bool unified;  // version 2, with cpu.max; else version 1, cpu.cfs_*
    std::string mount_point;
    std::string group;
};

bool lists_word(const std::string& list, const std::string& word)
{
    std::vector<std::string> listed = words_of(list, ',');
    return std::find(listed.begin(), listed.end(), word) != listed.end();
}

// The process's groups, from /proc/self/cgroup: "0::/path" in version 2,
// "id:cpu,cpuacct:/path" in a version 1 hierarchy with the cpu controller.
void find_own_groups(std::string& unified_group, std::string& cpu_group)
{
    for (const std::string& line : lines_of("/proc/self/cgroup")) {
        std::vector<std::string> fields = words_of(line, ':');
        if (fields.size() != 3)
            continue;
        if (fields[0] == "0" && fields[1].empty())
            unified_group = fields[2];
        else if (lists_word(fields[1], "cpu"))
            cpu_group = fields[2];
    }
}

// The group's path below a mount point whose root is `root`: a mount of a
// group below the hierarchy's root (as in a container) shows that group
// and those under it only.
std::string group_below(const std::string& root, const std::string& group)
{
    std::string below = group;
    if (root != "/" && group.compare(0, root.size(), root) == 0)
        below = group.substr(root.size());
    return below == "/" ? "" : below;
}

// The hierarchies of the process's groups, from the mounts in
// /proc/self/mountinfo: "id parent major:minor root mount-point options
// [optional fields] - type source super-options".
std::vector<quota_hierarchy> find_quota_hierarchies()
{
    std::string unified_group, cpu_group;
    find_own_groups(unified_group, cpu_group);
    std::vector<quota_hierarchy> found;
    for (const std::string& line : lines_of("/proc/self/mountinfo")) {
        std::vector<std::string> fields = words_of(line);
        auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || fields.end() - dash < 4)
            continue;
        const std::string& root = fields[3];
        const std::string& mount_point = fields[4];
        const std::string& type = dash[1];
        const std::string& super_options = dash[3];
        if (type == "cgroup" && !cpu_group.empty() && lists_word(super_options, "cpu"))
            found.push_back({false, mount_point, group_below(root, cpu_group)});
        else if (type == "cgroup2" && !unified_group.empty())
            found.push_back({true, mount_point, group_below(root, unified_group)});
    }
    return found;
}

// The word at `index` of the file's first line.
std::string word_of_first_line(const std::string& path, std::size_t index = 0)
{
    std::vector<std::string> lines = lines_of(path);
    if (lines.empty())
        return "";
    std::vector<std::string> words = words_of(lines.front());
    return index < words.size() ? words[index] : "";
}

// The group's quota in processors, a fraction; false where it sets none.
bool read_quota(const quota_hierarchy& hierarchy, const std::string& group, double& processors)
{
    std::string directory = hierarchy.mount_point + group;
    long long quota = 0, period = 0;
    bool read = hierarchy.unified
                    ? read_number(word_of_first_line(directory + "/cpu.max"), quota) &&
                          read_number(word_of_first_line(directory + "/cpu.max", 1), period)
                    : read_number(word_of_first_line(directory + "/cpu.cfs_quota_us"), quota) &&
                          read_number(word_of_first_line(directory + "/cpu.cfs_period_us"), period);
    if (!read || quota <= 0 || period <= 0)
        return false;
    processors = static_cast<double>(quota) / static_cast<double>(period);
    return true;
}

// Lowers `processors` to the smallest quota of the group and of those
// above it, up to the mount point.
void lower_to_quotas(const quota_hierarchy& hierarchy, double& processors)
{
    std::string group = hierarchy.group;
    for (;;) {
        double quota = 0;
        if (read_quota(hierarchy, group, quota))
            processors = std::min(processors, quota);
        std::size_t last_slash = group.rfind('/');
        if (group.empty() || last_slash == std::string::npos)
            return;
        group.erase(last_slash);
    }
}

}  // namespace

int usable_processors()
{
    int processors = processors_of_affinity_mask();
    double allowed = processors;
    for (const quota_hierarchy& hierarchy : find_quota_hierarchies())
        lower_to_quotas(hierarchy, allowed);
    // To the nearest: a thread for a small part of a second processor would
    // only add hand-overs to what is nearly one processor's work.
    long rounded = std::lround(allowed);
    return static_cast<int>(std::clamp(rounded, 1L, static_cast<long>(processors)));
}
