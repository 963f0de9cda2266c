// libFuzzer target for the DICOM parse itself, as headmesh runs it: in its contained child.
// The input is a delivery: files separated by the line "--slice--"; the first byte picks a
// folder of them or, for one file, that file alone (a multi-frame image). GDCM may crash,
// abort or hang in the child on any of them; headmesh must come back with a volume whose
// values and geometry match, or a refusal with a message, and never end itself.

#include "headmesh/read/read.h"
#include "tests/fuzz/input_file.h"

#include <filesystem>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const std::string folder = [] {
        char pattern[] = "/tmp/headmesh_dicom_fuzz-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    std::filesystem::remove_all(folder + "/in");
    std::filesystem::create_directory(folder + "/in");
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    constexpr std::string_view kSeparator = "\n--slice--\n";
    std::string last;
    for (int n = 0; n < 8 && (n == 0 || !rest.empty()); ++n) {
        const size_t end = rest.find(kSeparator);
        last = folder + "/in/IM" + std::to_string(n);
        FILE* f = std::fopen(last.c_str(), "wb");
        if (!f) return 0;
        const std::string_view file = rest.substr(0, end);
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
        rest = end == std::string_view::npos ? std::string_view()
                                             : rest.substr(end + kSeparator.size());
    }
    const std::string input = data[0] % 2 ? last : folder + "/in";
    Volume v;
    ReadNotes notes;
    std::string error;
    if (!readVolume(input.c_str(), {}, &v, &notes, &error)) {
        check(!error.empty(), "a refusal without a message");
        return 0;
    }
    check(storedVoxels(v) == size_t(v.nx) * size_t(v.ny) * size_t(v.nz), "values do not match");
    check(v.sliceOrigins.empty() || v.sliceOrigins.size() == size_t(v.nz),
          "positions do not match the slices");
    return 0;
}
