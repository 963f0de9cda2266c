// What the user gave as a list of DICOM items: a folder, a DICOMDIR, a ZIP of a CD, or one
// file. ZIPs are read in place through libarchive, an entry at a time into a bounded buffer.

#include "headmesh/read/dicom.h"
#include "headmesh/read/files.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool isDicomDir(const std::string& path) {
    return lowerCase(fs::path(path).filename().string()) == "dicomdir";
}

// A DICOM file's 128-byte preamble and "DICM" mark.
bool startsAsDicom(const char* path) {
    const std::string head = firstBytes(path, kDicomHeadBytes);
    return head.size() == kDicomHeadBytes && head.compare(128, 4, "DICM") == 0;
}

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveCloser>;

Archive newZipReader() {
    Archive a(archive_read_new());
    // The seekable reader trusts the central directory, as unzip does, and sees entries that
    // a streaming reader would miss or misread.
    if (a) archive_read_support_format_zip_seekable(a.get());
    return a;
}

std::string archiveProblem(archive* a) {
    const char* why = archive_error_string(a);
    return why && *why ? why : "unknown damage";
}

// A ZIP reader on the open file `fd`, or, with fd -1, on `bytes` in memory; null with *error
// set when it is not a ZIP that can be read.
Archive openZip(const std::string& shown, int fd, std::string_view bytes, std::string* error) {
    Archive a = newZipReader();
    const int opened = !a        ? ARCHIVE_FATAL
                       : fd >= 0 ? archive_read_open_fd(a.get(), fd, 1 << 16)
                                 : archive_read_open_memory(a.get(), bytes.data(), bytes.size());
    if (opened == ARCHIVE_OK) return a;
    failWith(error, shown, "not a readable ZIP: " + (a ? archiveProblem(a.get()) : "no memory"));
    return nullptr;
}

// An entry's name must stay inside the archive when read as a path.
bool safeEntryName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0) return false;
        if (end - start >= 2 && name[start + 1] == ':' && start == 0) return false; // C:
        start = end + 1;
    }
    return true;
}

// Walks the archive's entries, checking each as findDicomItems promises; `entry` is called
// for each regular file with its number, name and stated size (or -1), and may read its data.
bool walkArchive(archive* a, const std::string& shown, uint64_t archiveSize,
                 const std::function<bool(int64_t, const std::string&, int64_t)>& entry,
                 int64_t* met, std::string* error) {
    archive_entry* e = nullptr;
    for (int64_t number = 0;; ++number) {
        const int r = archive_read_next_header(a, &e);
        *met = number;
        if (r == ARCHIVE_EOF) return true;
        if (r < ARCHIVE_OK)
            return failWith(error, shown, "the ZIP is damaged: " + archiveProblem(a));
        if (number >= int64_t(kMaxDicomFiles))
            return failWith(error, shown,
                            "holds more than " + std::to_string(kMaxDicomFiles) + " entries");
        // The name as stored; its UTF-8 form where the stored one cannot be given.
        const char* raw = archive_entry_pathname(e);
        if (!raw) raw = archive_entry_pathname_utf8(e);
        if (!raw)
            return failWith(error, shown,
                            "the ZIP's entry " + std::to_string(number + 1) +
                                " has a name that cannot be read");
        const std::string name = raw;
        if (!safeEntryName(name))
            return failWith(error, shown,
                            "the ZIP's entry \"" + name +
                                "\" names a place outside the archive; refused");
        const mode_t type = archive_entry_filetype(e);
        if (type == AE_IFDIR) continue;
        if (archive_entry_hardlink(e) || type != AE_IFREG)
            return failWith(error, shown,
                            "the ZIP's entry \"" + name +
                                "\" is a link or a special file, not a file; refused");
        if (archive_entry_is_encrypted(e))
            return failWith(error, shown, "the ZIP's entry \"" + name + "\" is encrypted");
        const int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
        if (size > int64_t(kMaxEntryBytes) ||
            (size > int64_t(kRatioCheckedAbove) && uint64_t(size) > kMaxEntryRatio * archiveSize))
            return failWith(error, shown,
                            "the ZIP's entry \"" + name + "\" claims " + std::to_string(size) +
                                " bytes, more than a DICOM file from this archive can hold");
        if (!entry(number, name, size)) return false;
    }
}

// The data of the current entry, bounded by its stated size and the limits above.
bool readEntry(archive* a, const std::string& shown, const std::string& name, int64_t size,
               uint64_t archiveSize, std::string* bytes, std::string* error) {
    const uint64_t limit =
        size >= 0
            ? uint64_t(size)
            : std::min(kMaxEntryBytes, std::max(kRatioCheckedAbove, kMaxEntryRatio * archiveSize));
    bytes->clear();
    bytes->reserve(size_t(std::min<uint64_t>(limit, uint64_t(64) << 20)));
    char block[1 << 16];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, block, sizeof block);
        if (n == 0) break;
        if (n < 0)
            return failWith(error, shown,
                            "the ZIP's entry \"" + name + "\" is damaged: " + archiveProblem(a));
        if (bytes->size() + size_t(n) > limit)
            return failWith(error, shown,
                            "the ZIP's entry \"" + name + "\" inflates beyond " +
                                (size >= 0 ? "the " + std::to_string(size) + " bytes it states"
                                           : std::to_string(limit) + " bytes") +
                                "; refused");
        bytes->append(block, size_t(n));
    }
    if (size >= 0 && bytes->size() != uint64_t(size))
        return failWith(error, shown,
                        "the ZIP's entry \"" + name + "\" holds " + std::to_string(bytes->size()) +
                            " bytes where it states " + std::to_string(size));
    return true;
}

// The entry count that the ZIP's end record states, or -1 when there is none to compare (ZIP64
// keeps its count elsewhere).
int64_t statedEntries(std::string_view tail) {
    for (size_t at = tail.size() >= 22 ? tail.size() - 22 : std::string_view::npos;
         at != std::string_view::npos; at = at > 0 ? at - 1 : std::string_view::npos) {
        if (tail.compare(at, 4, "PK\x05\x06") != 0) continue;
        const auto byte = [&](size_t i) { return uint32_t(uint8_t(tail[at + i])); };
        const uint32_t total = byte(10) | byte(11) << 8;
        return total == 0xffff ? -1 : int64_t(total);
    }
    return -1;
}

// Counts every entry the walk met against what the end record states: a directory that
// claims more entries than the archive holds is damaged.
bool checkEntryCount(std::string_view tail, int64_t met, const std::string& shown,
                     std::string* error) {
    const int64_t stated = statedEntries(tail);
    if (stated >= 0 && stated != met)
        return failWith(error, shown,
                        "the ZIP is damaged: its directory states " + std::to_string(stated) +
                            " entries and holds " + std::to_string(met));
    return true;
}

// The last 64 KiB and a little of the file, where the end record lies.
std::string tailOf(int fd, uint64_t size) {
    const uint64_t n = std::min<uint64_t>(size, 65536 + 22);
    std::string tail(n, '\0');
    const ssize_t got = pread(fd, tail.data(), n, off_t(size - n));
    tail.resize(got > 0 ? size_t(got) : 0);
    return tail;
}

bool listArchive(const char* path, DicomInput* out, std::string* error) {
    uint64_t size = 0;
    FileDescriptor fd(openRegularFile(path, &size, error));
    if (fd.get() < 0) return false;
    Archive a = openZip(path, fd.get(), {}, error);
    if (!a) return false;
    out->archive = path;
    int64_t met = 0;
    return walkArchive(
               a.get(), path, size,
               [&](int64_t number, const std::string& name, int64_t stated) {
                   out->items.push_back({name, "", number, uint64_t(std::max<int64_t>(stated, 0))});
                   return archive_read_data_skip(a.get()) >= ARCHIVE_OK ||
                          failWith(error, path,
                                   "the ZIP's entry \"" + name +
                                       "\" is damaged: " + archiveProblem(a.get()));
               },
               &met, error) &&
           checkEntryCount(tailOf(fd.get(), size), met, path, error);
}

bool listFolder(const char* folder, DicomInput* out, std::string* error) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return failWith(error, folder, "cannot read the folder: " + ec.message());
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code kind;
        const fs::file_status status = it->symlink_status(kind);
        fs::path file = it->path();
        if (fs::is_symlink(status)) {
            // A link is read only when it leads to a regular file inside the folder.
            const fs::path target = fs::canonical(file, kind);
            if (kind || !fs::is_regular_file(target, kind)) continue;
            const auto rel = target.lexically_relative(root);
            if (rel.empty() || *rel.begin() == "..") continue;
        } else if (!fs::is_regular_file(status)) {
            continue; // folders are walked; FIFOs and devices would block or never end
        }
        if (isDicomDir(file.string())) continue; // the index, not an image
        const std::string name = file.lexically_relative(root).string();
        const uintmax_t size = fs::file_size(file, kind);
        out->items.push_back({name, file.string(), -1, kind ? 0 : uint64_t(size)});
        if (out->items.size() > kMaxDicomFiles)
            return failWith(error, folder,
                            "holds more than " + std::to_string(kMaxDicomFiles) + " files");
    }
    if (ec) return failWith(error, folder, "cannot read the folder: " + ec.message());
    return true;
}

} // namespace

bool mayBeDicom(std::string_view head) {
    if (head.size() >= kDicomHeadBytes && head.substr(128, 4) == "DICM") return true;
    if (head.size() < 8) return false;
    const auto byte = [&](size_t i) { return unsigned(uint8_t(head[i])); };
    for (unsigned group : {byte(0) | byte(1) << 8, byte(0) << 8 | byte(1)})
        if (group == 0x0000 || group == 0x0002 || group == 0x0008) return true;
    return false;
}

bool isDicomInput(const char* path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    const std::string name = lowerCase(path);
    return isDicomDir(path) || endsWith(name, ".zip") || endsWith(name, ".dcm") ||
           startsAsDicom(path);
}

bool findDicomItems(const char* input, DicomInput* out, std::string* error) {
    *out = {};
    out->shown = input;
    std::error_code ec;
    bool ok;
    if (fs::is_directory(input, ec)) {
        ok = listFolder(input, out, error);
    } else if (isDicomDir(input)) {
        // The index lists what the folder holds; reading the folder by content finds the same
        // files without trusting the index's paths.
        uint64_t size = 0;
        if (FileDescriptor(openRegularFile(input, &size, error)).get() < 0) return false;
        std::string parent = fs::path(input).parent_path().string();
        ok = listFolder(parent.empty() ? "." : parent.c_str(), out, error);
    } else if (endsWith(lowerCase(input), ".zip")) {
        ok = listArchive(input, out, error);
    } else {
        uint64_t size = 0;
        if (FileDescriptor(openRegularFile(input, &size, error)).get() < 0) return false;
        out->items.push_back({fs::path(input).filename().string(), input, -1, size});
        ok = true;
    }
    if (!ok) return false;
    if (out->items.empty())
        return failWith(error, input,
                        out->archive.empty() ? "the folder holds no files"
                                             : "the ZIP holds no files");
    std::stable_sort(out->items.begin(), out->items.end(),
                     [](const DicomItem& a, const DicomItem& b) { return a.name < b.name; });
    return true;
}

bool readArchiveItems(const DicomInput& input, const std::vector<size_t>& wanted,
                      const std::function<bool(size_t, std::string&&)>& use, std::string* error) {
    uint64_t size = 0;
    FileDescriptor fd(openRegularFile(input.archive.c_str(), &size, error));
    if (fd.get() < 0) return false;
    Archive a = openZip(input.shown, fd.get(), {}, error);
    if (!a) return false;
    // Entry number to item number, for the entries wanted.
    std::vector<std::pair<int64_t, size_t>> byEntry;
    for (size_t i : wanted)
        byEntry.push_back({input.items[i].entry, i});
    std::sort(byEntry.begin(), byEntry.end());
    int64_t met = 0;
    return walkArchive(
        a.get(), input.shown, size,
        [&](int64_t number, const std::string& name, int64_t stated) {
            auto it = std::lower_bound(byEntry.begin(), byEntry.end(),
                                       std::pair<int64_t, size_t>(number, 0));
            if (it == byEntry.end() || it->first != number)
                return archive_read_data_skip(a.get()) >= ARCHIVE_OK ||
                       failWith(error, input.shown,
                                "the ZIP's entry \"" + name +
                                    "\" is damaged: " + archiveProblem(a.get()));
            std::string bytes;
            return readEntry(a.get(), input.shown, name, stated, size, &bytes, error) &&
                   use(it->second, std::move(bytes));
        },
        &met, error);
}

bool checkArchiveBytes(std::string_view bytes, std::string* error) {
    Archive a = openZip("archive", -1, bytes, error);
    if (!a) return false;
    int64_t met = 0;
    return walkArchive(
               a.get(), "archive", bytes.size(),
               [&](int64_t, const std::string& name, int64_t stated) {
                   std::string data;
                   return readEntry(a.get(), "archive", name, stated, bytes.size(), &data, error);
               },
               &met, error) &&
           checkEntryCount(bytes.substr(bytes.size() - std::min<size_t>(bytes.size(), 65558)), met,
                           "archive", error);
}
