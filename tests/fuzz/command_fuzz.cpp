// libFuzzer target for the whole default `headmesh volume` command, through convert(), the
// function main calls: format detection, the reader, the iso-value, the border cap, marching
// cubes, the largest piece, smoothing, simplification and the write. The first byte picks
// the format (NIfTI, gzip-compressed NIfTI, MetaImage, INRIA, one DICOM file, a ZIP of DICOM
// files), and its top bit asks for the head alone (--remove-table) too; the rest is the file. The
// run must end with a surface (which the viewer reads) or a refusal of the input; a usage error, an
// unwritable output or an internal failure (a broken promise, such as an open surface) is a fault.

#include "headmesh/command.h"
#include "mesh/mesh.h"
#include "tests/fuzz/input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const kNames[] = {"v.nii", "v.nii.gz", "v.mha", "v.inr", "v.dcm", "v.zip"};
    static FILE* const quiet = std::fopen("/dev/null", "w");
    const std::string path = writeInput(data, size, kNames);
    if (path.empty()) return 0;
    ConvertRequest request = defaultRequest(true);
    request.input = path;
    request.output = path.substr(0, path.rfind('/')) + "/dataTest.dat";
    if (data[0] & 0x80) request.table = ConvertRequest::Table::Remove;
    const Status status = convert(request, quiet, quiet);
    std::remove(path.c_str());
    check(status == Status::Done || status == Status::Refused,
          "neither a surface nor a refusal of the input");
    if (status == Status::Done) {
        check(checkMeshFile(request.output.c_str()).ok, "an output the viewer refuses");
        std::remove(request.output.c_str());
    } else {
        FILE* left = std::fopen(request.output.c_str(), "rb");
        check(!left, "a refusal that left an output");
    }
    return 0;
}
