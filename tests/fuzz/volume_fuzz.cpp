// libFuzzer target for headmesh's volume readers. The first byte picks the format (NIfTI,
// gzip-compressed NIfTI, MetaImage, INRIA), and its bits 4-6 march every second voxel along
// x, y or z as well; the rest is the file. A volume that is read must
// hold as many values as its header says, with a finite, non-degenerate geometry, and its
// surface must have finite points and triangles that index them. libFuzzer's malloc limit
// turns any allocation that the bytes do not justify into a failure.

#include "tests/fuzz/input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const kNames[] = {"v.nii", "v.nii.gz", "v.mha", "v.inr"};
    const std::string path = writeInput(data, size, kNames);
    if (path.empty()) return 0;
    Volume v;
    ReadNotes notes;
    std::string error;
    bool ok = readVolume(path.c_str(), {}, &v, &notes, &error);
    std::remove(path.c_str());
    if (!ok) {
        check(!error.empty(), "a refusal without a message");
        check(v.values.empty() && v.samples.empty(), "a refusal that kept values");
        return 0;
    }
    check(v.values.empty() || v.samples.empty(), "values in both tables");
    check(storedVoxels(v) == size_t(v.nx) * size_t(v.ny) * size_t(v.nz), "values do not match");
    for (int a = 0; a < 3; ++a) {
        check(std::isfinite(v.origin[a]), "origin not finite");
        for (int c = 0; c < 3; ++c)
            check(std::isfinite(v.axes[a][c]), "axis not finite");
    }
    if (storedVoxels(v) > (1u << 18)) return 0;
    TriangleMesh mesh = extractIsosurface(v, 0);
    checkMesh(mesh);
    const ExtractionSteps steps = {1 + (data[0] >> 4 & 1), 1 + (data[0] >> 5 & 1),
                                   1 + (data[0] >> 6 & 1)};
    if (steps != ExtractionSteps{1, 1, 1}) checkMesh(extractIsosurface(v, 0, {}, steps));
    return 0;
}
