#include "usable_processors.h"

#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Plain buffers and the C library's string functions: formatted input and
// output, or the C++ library, would bring code of their own into memory
// for a dozen short files.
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

// A line of the kernel's files: a mount's line holds two paths and a few
// words.
constexpr int longest_line = 3 * PATH_MAX;

struct group_path {
    char path[PATH_MAX];
};

// Whether the comma-separated `list` holds `word`.
bool lists_word(const char* list, const char* word)
{
    std::size_t length = std::strlen(word);
    for (const char* at = list; at != nullptr; at = std::strchr(at, ',')) {
        at += *at == ',';
        if (std::strncmp(at, word, length) == 0 && (at[length] == ',' || at[length] == '\0'))
            return true;
    }
    return false;
}

// Appends `from` to the path, as much of it as there is room for.
void append(group_path& to, const char* from)
{
    std::size_t length = std::strlen(to.path);
    std::size_t added = std::min(std::strlen(from), sizeof to.path - 1 - length);
    std::memcpy(to.path + length, from, added);
    to.path[length + added] = '\0';
}

void copy_path(group_path& to, const char* from)
{
    to.path[0] = '\0';
    append(to, from);
}

bool is_octal(char digit)
{
    return digit >= '0' && digit <= '7';
}

// A path as /proc/self/mountinfo writes it, with a blank, a tab, a newline
// and a backslash as \040, \011, \012 and \134, turned back in place.
void unescape(char* path)
{
    char* to = path;
    for (const char* from = path; *from != '\0'; ++to) {
        if (from[0] == '\\' && is_octal(from[1]) && is_octal(from[2]) && is_octal(from[3])) {
            *to = static_cast<char>((from[1] - '0') * 64 + (from[2] - '0') * 8 + (from[3] - '0'));
            from += 4;
        } else {
            *to = *from++;
        }
    }
    *to = '\0';
}

// The process's groups, from /proc/self/cgroup: "0::/path" in version 2,
// "id:cpu,cpuacct:/path" in a version 1 hierarchy with the cpu controller.
// Empty where it is in none.
void find_own_groups(group_path& unified, group_path& cpu)
{
    unified.path[0] = cpu.path[0] = '\0';
    FILE* file = std::fopen("/proc/self/cgroup", "re");
    if (file == nullptr)
        return;
    char line[longest_line];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        char* controllers = std::strchr(line, ':');
        char* group = controllers != nullptr ? std::strchr(controllers + 1, ':') : nullptr;
        if (group == nullptr)
            continue;
        *controllers++ = '\0';
        *group++ = '\0';
        if (std::strcmp(line, "0") == 0 && *controllers == '\0')
            copy_path(unified, group);
        else if (lists_word(controllers, "cpu"))
            copy_path(cpu, group);
    }
    std::fclose(file);
}

// Fills `to` with the group's directory: the mount point, and the group's
// path below the mount's root. A mount of a group below the
// hierarchy's root (as in a container) shows that group and those under
// it only.
void directory_of(group_path& to, const char* mount_point, const char* root, const char* group)
{
    std::size_t root_length = std::strcmp(root, "/") == 0 ? 0 : std::strlen(root);
    const char* below = std::strncmp(group, root, root_length) == 0 ? group + root_length : group;
    copy_path(to, mount_point);
    if (std::strcmp(below, "/") != 0)
        append(to, below);
}

// The numbers a file of the group starts with, up to `count` of them, and
// how many it holds: none where it is missing or starts with a word, as
// cpu.max's "max" where no quota is set.
int read_numbers(const char* directory, const char* name, long long* numbers, int count)
{
    group_path path;
    copy_path(path, directory);
    append(path, "/");
    append(path, name);
    FILE* file = std::fopen(path.path, "re");
    if (file == nullptr)
        return 0;
    char text[64] = {};
    bool read = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    int found = 0;
    for (const char* start = text; read && found < count; ++found) {
        char* end = nullptr;
        numbers[found] = std::strtoll(start, &end, 10);
        if (end == start || (*end != '\n' && *end != ' ' && *end != '\0'))
            break;
        start = end;
    }
    return found;
}

// The group's quota in processors, a fraction; false where it sets none.
// Version 2 holds the quota and its period in one file, version 1 in two.
bool read_quota(const char* directory, bool unified, double& processors)
{
    long long quota_and_period[2] = {};
    bool read = unified ? read_numbers(directory, "cpu.max", quota_and_period, 2) == 2
                        : read_numbers(directory, "cpu.cfs_quota_us", &quota_and_period[0], 1) == 1 &&
                              read_numbers(directory, "cpu.cfs_period_us", &quota_and_period[1], 1) == 1;
    auto [quota, period] = quota_and_period;
    if (!read || quota <= 0 || period <= 0)
        return false;
    processors = static_cast<double>(quota) / static_cast<double>(period);
    return true;
}

// Lowers `processors` to the smallest quota of the group in `directory`
// and of those above it, up to the mount point.
void lower_to_quotas(group_path directory, std::size_t mount_point_length, bool unified,
                     double& processors)
{
    for (;;) {
        double quota = 0;
        if (read_quota(directory.path, unified, quota))
            processors = std::min(processors, quota);
        char* last_slash = std::strrchr(directory.path, '/');
        if (std::strlen(directory.path) <= mount_point_length || last_slash == nullptr)
            return;
        *last_slash = '\0';
    }
}

// Each mount in /proc/self/mountinfo: "id parent major:minor root
// mount-point options [optional fields] - type source super-options". Of
// those of the hierarchies the process's groups are in, lowers
// `processors` to their quotas.
void lower_to_every_quota(double& processors)
{
    group_path unified_group, cpu_group;
    find_own_groups(unified_group, cpu_group);
    FILE* file = std::fopen("/proc/self/mountinfo", "re");
    if (file == nullptr)
        return;
    char line[longest_line];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        char* words[16] = {};
        int count = 0;
        char* next = nullptr;
        for (char* word = strtok_r(line, " \n", &next); word != nullptr && count < 16;
             word = strtok_r(nullptr, " \n", &next))
            words[count++] = word;
        int dash = 6;
        while (dash < count && std::strcmp(words[dash], "-") != 0)
            ++dash;
        if (dash + 3 >= count)
            continue;
        unescape(words[3]);
        unescape(words[4]);
        const char* root = words[3];
        const char* mount_point = words[4];
        const char* type = words[dash + 1];
        const char* super_options = words[dash + 3];
        bool unified = std::strcmp(type, "cgroup2") == 0;
        const group_path& own = unified ? unified_group : cpu_group;
        if (own.path[0] == '\0' || !(unified || (std::strcmp(type, "cgroup") == 0 &&
                                                 lists_word(super_options, "cpu"))))
            continue;
        group_path directory;
        directory_of(directory, mount_point, root, own.path);
        lower_to_quotas(directory, std::strlen(mount_point), unified, processors);
    }
    std::fclose(file);
}

}  // namespace

int usable_processors()
{
    int processors = processors_of_affinity_mask();
    double allowed = processors;
    lower_to_every_quota(allowed);
    // To the nearest: a thread for a small part of a second processor would
    // only add hand-overs to what is nearly one processor's work.
    // (No lround: it would bring in the mathematics library for one call.)
    int whole = static_cast<int>(allowed);
    int rounded = allowed - whole < 0.5 ? whole : whole + 1;
    return std::clamp(rounded, 1, processors);
}
