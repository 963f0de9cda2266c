// The one door into the readers: which one reads a path, and the geometry every volume must
// have, whoever read it.

#include "headmesh/read/dicom.h"
#include "headmesh/read/read.h"
#include "headmesh/read/voxels.h"

bool readVolume(const char* path, const ReadOptions& options, Volume* volume, ReadNotes* notes,
                std::string* error) {
    if (!pathExists(path, error)) return false;
    const std::string name = lowerCase(path);
    // INRIA and MetaImage files hold one volume: another asked for is refused, not ignored.
    const bool threeD = endsWith(name, ".inr") || endsWith(name, ".mha") || endsWith(name, ".mhd");
    if (threeD && options.volume > 1)
        return failWith(error, path,
                        "volume " + std::to_string(options.volume) +
                            " was asked for, and the image holds 1 volume");
    bool ok;
    if (endsWith(name, ".inr"))
        ok = readInrImage(path, volume, error, options.progress, options.leaveInFile);
    else if (endsWith(name, ".nii") || endsWith(name, ".nii.gz"))
        ok = readNiftiImage(path, volume, error, options.progress, options.leaveInFile,
                            options.volume, notes);
    else if (endsWith(name, ".mha") || endsWith(name, ".mhd"))
        ok = readMetaImage(path, volume, error, options.progress, options.leaveInFile);
    else if (isDicomInput(path))
        ok = readDicomSeries(path, options, volume, notes, error);
    else
        return failWith(error, path,
                        "unknown volume format: expected .inr, .nii, .nii.gz, .mha, .mhd, or "
                        "DICOM: a folder, a DICOMDIR, a .zip or a DICOM file");
    if (ok && !checkGeometry(path, *volume, error)) {
        *volume = {};
        return false;
    }
    return ok;
}
