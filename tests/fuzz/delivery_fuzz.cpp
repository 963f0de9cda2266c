// libFuzzer target for what headmesh does in its own process with a DICOM delivery: the ZIP
// reading (libarchive, with headmesh's bounds, name, link and count checks) and the grouping
// and placing of stacks from the header records that the parsing child sends back. The first
// byte picks which: even, the rest is a ZIP; odd, the rest is a run of header records, each a
// 2-byte length and the record. Whatever is accepted must give a finite geometry with one
// position per slice.

#include "headmesh/read/dicom.h"
#include "tests/fuzz/input_file.h"

#include <cstring>

namespace {

void fuzzStacks(const uint8_t* data, size_t size) {
    std::vector<DicomFrame> frames;
    std::vector<std::string> names;
    while (size >= 2 && names.size() < 64) {
        size_t n = size_t(data[0]) | size_t(data[1]) << 8;
        data += 2, size -= 2;
        n = std::min(n, size);
        DicomHeader header;
        if (decodeHeader(std::string_view(reinterpret_cast<const char*>(data), n), &header)) {
            std::vector<DicomFrame> more;
            std::string why;
            if (framesOf(header, names.size(), &more, &why) == ItemKind::Frames)
                frames.insert(frames.end(), more.begin(), more.end());
            else
                check(more.empty(), "frames from an item that has none");
        }
        names.push_back("item" + std::to_string(names.size()));
        data += n, size -= n;
    }
    std::vector<DicomStack> stacks = groupStacks(frames);
    size_t total = 0;
    for (const DicomStack& s : stacks)
        total += s.frames.size();
    check(total == frames.size(), "grouping lost or added frames");
    size_t chosen = 0;
    std::string error;
    if (!chooseStack(stacks, "", 0, "in", &chosen, &error)) return;
    check(chosen < stacks.size(), "a choice outside the stacks");
    Volume v;
    ReadNotes notes;
    if (!placeStack("in", &stacks[chosen], names, &v, &notes, &error)) {
        check(!error.empty(), "a refusal without a message");
        return;
    }
    check(v.nz == int(stacks[chosen].frames.size()), "slices do not match the stack");
    check(v.sliceOrigins.empty() || v.sliceOrigins.size() == size_t(v.nz),
          "positions do not match the slices");
    for (const auto& o : v.sliceOrigins)
        for (double c : o)
            check(std::isfinite(c), "a slice position not finite");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] % 2 == 0) {
        std::string error;
        if (!checkArchiveBytes(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
                               &error))
            check(!error.empty(), "a refusal without a message");
        return 0;
    }
    fuzzStacks(data + 1, size - 1);
    return 0;
}
