// The processors that --workers auto counts: those of the server's
// affinity, and no more than the CPU time that its control groups allow it,
// as a container's CPU limit sets it. The quota is read from
// the cgroup files along the server's own cgroup path, up to the root of
// each hierarchy that it finds mounted; a file that is missing, unreadable or
// not in the form expected means no quota there.
#include "processor_quota.h"


#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint64_t decimal_base = 10;

constexpr std::size_t path_room = PATH_MAX;
// A line of /proc/self/mountinfo holds two paths and the mount's options.
constexpr std::size_t line_room = 3 * path_room;
constexpr std::size_t read_room = 4096;
constexpr std::size_t quota_file_room = 64; // "max 100000", or one number

// Reads a file line by line through a buffer of its own.
struct LineReader {
    int descriptor = -1;
    char buffer[read_room];
    std::size_t start = 0;
    std::size_t end = 0;
};

// The next line, without its line feed, in `line`; false at the end or on a
// failed read. A line too long for `room` is passed over.
bool next_line(LineReader *reader, char *line, std::size_t room)
{
    std::size_t length = 0;
    bool too_long = false;
    for (;;) {
        if (reader->start == reader->end) {
            const ssize_t got = read(reader->descriptor, reader->buffer, sizeof reader->buffer);
            if (got == -1 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                line[length] = '\0';
                return length > 0 && !too_long;
            }
            reader->start = 0;
            reader->end = static_cast<std::size_t>(got);
        }
        const char next = reader->buffer[reader->start++];
        if (next == '\n') {
            if (!too_long) {
                line[length] = '\0';
                return true;
            }
            length = 0;
            too_long = false;
        } else if (length + 1 < room) {
            line[length++] = next;
        } else {
            too_long = true;
        }
    }
}

void close_file(int descriptor)
{
    static_cast<void>(close(descriptor)); // read only: nothing is lost if it fails
}

// A small file whole, as a string; false if it cannot be read or does not
// fit.
bool read_small_file(const char *path, char *text, std::size_t room)
{
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor == -1) {
        return false;
    }
    std::size_t length = 0;
    bool readable = true;
    for (;;) {
        const ssize_t got = read(descriptor, text + length, room - 1 - length);
        if (got == -1 && errno == EINTR) {
            continue;
        }
        if (got == -1) {
            readable = false;
        }
        if (got <= 0) {
            break;
        }
        length += static_cast<std::size_t>(got);
        if (length == room - 1) {
            readable = false; // larger than any quota file
            break;
        }
    }
    close_file(descriptor);
    text[length] = '\0';
    return readable;
}

// A decimal number of digits alone, up to the first character that is not
// one, which is given in `end`; false if there are none or it exceeds 64
// bits.
bool parse_number(const char *text, const char **end, std::uint64_t *number)
{
    constexpr std::uint64_t largest = UINT64_MAX;
    std::uint64_t value = 0;
    const char *digit = text;
    for (; *digit >= '0' && *digit <= '9'; ++digit) {
        const auto next = static_cast<std::uint64_t>(*digit - '0');
        if (value > (largest - next) / decimal_base) {
            return false;
        }
        value = value * decimal_base + next;
    }
    *end = digit;
    *number = value;
    return digit != text;
}

bool at_line_end(const char *text) { return *text == '\0' || (*text == '\n' && text[1] == '\0'); }

// Appends `text` to the string in `out`, of `*length` characters; false
// once it would not fit in `room`.
bool append_text(char *out, std::size_t room, std::size_t *length, const char *text)
{
    const std::size_t size = std::strlen(text);
    if (*length + size >= room) {
        return false;
    }
    std::memcpy(out + *length, text, size + 1);
    *length += size;
    return true;
}

// `directory`, a slash and `file` in `path`; false if it does not fit.
bool join_path(char *path, std::size_t room, const char *directory, const char *file)
{
    std::size_t length = 0;
    return append_text(path, room, &length, directory) && append_text(path, room, &length, "/") &&
           append_text(path, room, &length, file);
}

// The processors a quota of `quota` in each `period` amounts to, rounded up;
// a period of 0 is no quota.
bool processors_of(std::uint64_t quota, std::uint64_t period, std::uint64_t *processors)
{
    if (period == 0) {
        return false;
    }
    *processors = quota / period + (quota % period != 0 ? 1 : 0);
    return true;
}

// cgroup v2: cpu.max holds "QUOTA PERIOD", or "max PERIOD" for none.
bool v2_quota(const char *directory, std::uint64_t *processors)
{
    char path[path_room + sizeof "/cpu.max"];
    char text[quota_file_room];
    std::uint64_t quota = 0;
    std::uint64_t period = 0;
    const char *end = nullptr;
    return join_path(path, sizeof path, directory, "cpu.max") &&
           read_small_file(path, text, sizeof text) && parse_number(text, &end, &quota) && *end == ' ' &&
           parse_number(end + 1, &end, &period) && at_line_end(end) && processors_of(quota, period, processors);
}

// cgroup v1: cpu.cfs_quota_us holds the quota, -1 for none, and
// cpu.cfs_period_us the period.
bool v1_number(const char *directory, const char *file, std::uint64_t *number)
{
    char path[path_room + sizeof "/cpu.cfs_period_us"];
    char text[quota_file_room];
    const char *end = nullptr;
    return join_path(path, sizeof path, directory, file) &&
           read_small_file(path, text, sizeof text) && parse_number(text, &end, number) && at_line_end(end);
}

bool v1_quota(const char *directory, std::uint64_t *processors)
{
    std::uint64_t quota = 0;
    std::uint64_t period = 0;
    return v1_number(directory, "cpu.cfs_quota_us", &quota) && v1_number(directory, "cpu.cfs_period_us", &period) &&
           processors_of(quota, period, processors);
}

enum class Hierarchy { v1_cpu, v2 };

// Where one hierarchy is mounted, the cgroup it shows at its mount point,
// and the server's cgroup in it.
struct Mounted {
    bool found = false;
    char mount_point[path_room] = "";
    char root[path_room] = "";
    char cgroup[path_room] = "";
};

// Whether the comma-separated `list` holds `item` whole.
bool list_holds(const char *list, const char *item)
{
    const std::size_t length = std::strlen(item);
    for (const char *entry = list; entry != nullptr; entry = std::strchr(entry, ',')) {
        if (*entry == ',') {
            ++entry;
        }
        if (std::strncmp(entry, item, length) == 0 && (entry[length] == ',' || entry[length] == '\0')) {
            return true;
        }
    }
    return false;
}

// What a line of a /proc file tells of the two hierarchies.
using HierarchyLine = void (*)(char *line, Mounted *v1_cpu, Mounted *v2);

// Hands each line of `path` to `take`; a file that cannot be opened tells
// nothing.
void read_hierarchy_lines(const char *path, HierarchyLine take, Mounted *v1_cpu, Mounted *v2)
{
    LineReader reader;
    reader.descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (reader.descriptor == -1) {
        return;
    }
    char line[line_room];
    while (next_line(&reader, line, sizeof line)) {
        take(line, v1_cpu, v2);
    }
    close_file(reader.descriptor);
}

// The server's cgroup in a hierarchy, from a line of /proc/self/cgroup:
// "ID:CONTROLLERS:PATH", "0::PATH" for v2.
void take_cgroup_line(char *line, Mounted *v1_cpu, Mounted *v2)
{
    char *controllers = std::strchr(line, ':');
    char *path = controllers != nullptr ? std::strchr(controllers + 1, ':') : nullptr;
    if (path == nullptr || std::strlen(path + 1) >= path_room) {
        return;
    }
    *controllers++ = '\0';
    *path++ = '\0';
    Mounted *hierarchy = std::strcmp(line, "0") == 0 && *controllers == '\0' ? v2
                         : list_holds(controllers, "cpu")                    ? v1_cpu
                                                                             : nullptr;
    if (hierarchy != nullptr) {
        std::memcpy(hierarchy->cgroup, path, std::strlen(path) + 1);
    }
}

// A field of mountinfo with its escapes (\040 for a space, and the like)
// undone, into `out`; false if it does not fit.
bool unescape_field(const char *field, char *out, std::size_t room)
{
    constexpr int octal_base = 8;
    std::size_t length = 0;
    for (const char *at = field; *at != '\0'; ++at) {
        char next = *at;
        if (next == '\\' && at[1] >= '0' && at[1] <= '3' && at[2] >= '0' && at[2] <= '7' && at[3] >= '0' &&
            at[3] <= '7') {
            next = static_cast<char>(((at[1] - '0') * octal_base + (at[2] - '0')) * octal_base + (at[3] - '0'));
            at += 3;
        }
        if (length + 1 >= room) {
            return false;
        }
        out[length++] = next;
    }
    out[length] = '\0';
    return true;
}

constexpr int mountinfo_root_field = 3; // counted from 0
constexpr int mountinfo_mount_point_field = 4;
constexpr int mountinfo_fields_max = 32;

// Where a hierarchy is mounted, from a line of /proc/self/mountinfo: "ID
// PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE
// SUPER-OPTIONS". Its last mount counts, which is the one seen where an
// earlier one was mounted over. A container without a cgroup namespace of
// its own has its cgroup mounted as ROOT.
void take_mount_line(char *line, Mounted *v1_cpu, Mounted *v2)
{
    char *fields[mountinfo_fields_max];
    int count = 0;
    for (char *save = nullptr, *field = strtok_r(line, " ", &save); field != nullptr && count < mountinfo_fields_max;
         field = strtok_r(nullptr, " ", &save)) {
        fields[count++] = field;
    }
    int separator = mountinfo_mount_point_field + 1;
    while (separator < count && std::strcmp(fields[separator], "-") != 0) {
        ++separator;
    }
    if (separator + 3 >= count) {
        return;
    }
    const char *type = fields[separator + 1];
    const char *super_options = fields[separator + 3];
    Mounted *hierarchy = std::strcmp(type, "cgroup2") == 0                                      ? v2
                         : std::strcmp(type, "cgroup") == 0 && list_holds(super_options, "cpu") ? v1_cpu
                                                                                                 : nullptr;
    if (hierarchy != nullptr) {
        hierarchy->found =
            unescape_field(fields[mountinfo_root_field], hierarchy->root, sizeof hierarchy->root) &&
            unescape_field(fields[mountinfo_mount_point_field], hierarchy->mount_point, sizeof hierarchy->mount_point);
    }
}

// The directory of the server's cgroup: the mount point, and the cgroup's
// path below the cgroup shown there; false if the mount shows no cgroup
// above it.
bool cgroup_directory(const Mounted &mounted, char *directory, std::size_t room)
{
    const std::size_t root_length = std::strcmp(mounted.root, "/") == 0 ? 0 : std::strlen(mounted.root);
    const char *below = mounted.cgroup + root_length;
    if (mounted.cgroup[0] != '/' || std::strncmp(mounted.cgroup, mounted.root, root_length) != 0 ||
        (*below != '/' && *below != '\0')) {
        return false;
    }
    if (std::strcmp(below, "/") == 0) {
        below = "";
    }
    std::size_t length = 0;
    return append_text(directory, room, &length, mounted.mount_point) && append_text(directory, room, &length, below);
}

// The smallest quota, in processors, from the server's cgroup up to the
// hierarchy's mount point; false if there is none.
bool smallest_quota(const Mounted &mounted, Hierarchy hierarchy, std::uint64_t *processors)
{
    char directory[path_room];
    if (!mounted.found || mounted.cgroup[0] == '\0' || !cgroup_directory(mounted, directory, sizeof directory)) {
        return false;
    }
    const std::size_t top = std::strlen(mounted.mount_point);
    bool limited = false;
    for (;;) {
        std::uint64_t here = 0;
        if ((hierarchy == Hierarchy::v2 ? v2_quota(directory, &here) : v1_quota(directory, &here)) &&
            (!limited || here < *processors)) {
            *processors = here;
            limited = true;
        }
        char *last = std::strrchr(directory, '/');
        if (std::strlen(directory) <= top || last == nullptr || static_cast<std::size_t>(last - directory) < top) {
            break;
        }
        *last = '\0';
    }
    return limited;
}

// What the CPU quota of the server's cgroups allows, in whole processors,
// at least one; false where no quota is set.
bool processors_in_quota(std::uint64_t *processors)
{
    Mounted v1_cpu;
    Mounted v2;
    read_hierarchy_lines("/proc/self/cgroup", take_cgroup_line, &v1_cpu, &v2);
    read_hierarchy_lines("/proc/self/mountinfo", take_mount_line, &v1_cpu, &v2);
    std::uint64_t from_v1 = 0;
    std::uint64_t from_v2 = 0;
    const bool limited_v1 = smallest_quota(v1_cpu, Hierarchy::v1_cpu, &from_v1);
    const bool limited_v2 = smallest_quota(v2, Hierarchy::v2, &from_v2);
    if (!limited_v1 && !limited_v2) {
        return false;
    }
    *processors = !limited_v2 ? from_v1 : !limited_v1 ? from_v2 : (from_v1 < from_v2 ? from_v1 : from_v2);
    if (*processors == 0) {
        *processors = 1;
    }
    return true;
}

} // namespace

bool processors_to_run_on(int most, int *count)
{
    cpu_set_t processors;
    CPU_ZERO(&processors);
    if (sched_getaffinity(0, sizeof processors, &processors) != 0) {
        return false;
    }
    int available = CPU_COUNT(&processors);
    std::uint64_t in_quota = 0;
    if (processors_in_quota(&in_quota) && in_quota < static_cast<std::uint64_t>(available)) {
        available = static_cast<int>(in_quota);
    }
    *count = available < most ? available : most;
    return *count > 0;
}
