// read: headmesh's first wing. Turns what the user gives into records of types.h: a scan
// into a Volume (readVolume, the one door, by the file's kind), a DICOM delivery's stacks into
// lines (listDicomStacks), a model into a TriangleMesh (importMesh). command.cpp calls it.
//
//   read_volume.cpp   readVolume: which reader, and the geometry every volume must have
//   files.h           opening what the user gave: regular files only, never blocking
//   voxels.h          what the volume readers share: checked sizes, voxel decoding, inflating
//   nifti.cpp, metaimage.cpp, inria.cpp    one file format each
//   dicom.h           DICOM as clinics deliver it, one step a file
//   contained.h       a child process that runs a library on untrusted bytes (GDCM, assimp)
//   model_import.cpp  meshes of other programs, through assimp in the child
//
// Links GDCM, assimp, libarchive, the NIfTI library and zlib; no OpenGL, nothing printed.
// Every size is checked against the bytes present before anything is allocated. Fallible
// functions return false with one line in *error, made by failWith (types.h).

#pragma once

#include "headmesh/types.h"

#include <string>
#include <vector>

// Whether `path` exists (a file or a folder); false with *error set to "does not exist" (or
// why it cannot be looked at) otherwise.
bool pathExists(const char* path, std::string* error);

struct ReadOptions {
    // A DICOM delivery's series to read, by Series Number or Series Instance UID; empty takes
    // the one with the most slices.
    std::string series;
    // Or its stack by the number that listDicomStacks gives it, from 1; 0 chooses.
    int stack = 0;
    // Of a 4-D series (a NIfTI's fourth dimension, a DICOM series' volumes), the volume to
    // read, from 1; 0 reads the first. One that the series does not hold is refused.
    int volume = 0;
    // Told the share of the voxels read so far.
    Progress progress;
    // Whether a file's 16-bit samples in this machine's byte order, uncompressed, may be left
    // there for the steps that go through the volume to read a plane at a time (Volume's
    // sampleFile): for a NIfTI, MetaImage or INRIA file, or a DICOM series of one such file a
    // slice, the volume then needs no memory of its own.
    bool leaveInFile = false;
};

// A scan, by the file's extension; a folder, a DICOMDIR, a .zip or a file that starts as DICOM
// is read as a DICOM delivery. A path that does not exist says so. Only regular files are read;
// a FIFO or device is refused without blocking. Voxels that are not finite are kept as they
// are: marching cubes counts them as outside. Refuses a volume whose geometry is not finite,
// whose spacing is absurd, or whose axes do not span space.
bool readVolume(const char* path, const ReadOptions& options, Volume* volume, ReadNotes* notes,
                std::string* error);

// The readers behind it, for the tests and fuzzers that call one format.
//
// INRIA (.inr): no orientation in the header; its axes are taken as L, P, S with VX, VY, VZ.
bool readInrImage(const char* path, Volume* volume, std::string* error,
                  const Progress& progress = {}, bool leaveInFile = false);
// NIfTI-1 (.nii, .nii.gz): the sform, else the qform, else pixdim alone, turned from RAS to
// LPS; scl_slope and scl_inter applied. A .nii.gz is read as the stream of members it is.
// Of a 4-D image, volume `wanted` (from 1; 0 reads the first), with a note in *notes.
bool readNiftiImage(const char* path, Volume* volume, std::string* error,
                    const Progress& progress = {}, bool leaveInFile = false, int wanted = 0,
                    ReadNotes* notes = nullptr);
// MetaImage (.mha, or .mhd with its data file beside it; raw or zlib-compressed):
// TransformMatrix, Offset and ElementSpacing, read as LPS as ITK writes them.
bool readMetaImage(const char* path, Volume* volume, std::string* error,
                   const Progress& progress = {}, bool leaveInFile = false);
// DICOM as clinics deliver it (a folder searched at any depth, a DICOMDIR, a ZIP of a CD, or
// one file, Enhanced multi-frame included), read through GDCM in a contained child process:
// images grouped into stacks (series, orientation, matrix, echo, temporal position), the one
// asked for or the largest read, each slice placed at its own position, rescale applied (so
// CT values are Hounsfield units). Files the parser crashes on are skipped and named.
bool readDicomSeries(const char* input, const ReadOptions& options, Volume* volume,
                     ReadNotes* notes, std::string* error);

// The stacks of a DICOM delivery, one line each, numbered from 1; the one readDicomSeries
// would choose is marked with "*". With `infos`, each stack as a record too; with `identity`,
// who the delivery's patients are.
bool listDicomStacks(const char* input, const ReadOptions& options, std::vector<std::string>* lines,
                     std::string* error, std::vector<StackInfo>* infos = nullptr,
                     Identity* identity = nullptr);

// Reads OBJ, PLY, STL, OFF, glTF and the other formats assimp knows, every mesh of the scene
// with its node transforms, triangulated, identical vertices joined; points and lines are
// dropped, and the vertices only they used are left for dropUnusedVertices (surface.h). Refuses a
// scene that assimp's validation rejects, element counts that the file is too small to hold, and
// coordinates that are not finite. assimp runs in a child process under a time and memory budget:
// its crashes and hangs become refusals.
bool importMesh(const char* path, TriangleMesh* mesh, std::string* error);

// A binary STL read directly, corners at one position joined (binary_stl.cpp): quicker than
// importMesh, for drawing. False with *error empty when the file is not exactly a binary STL
// (importMesh then judges it); false with *error set when it cannot be read or holds a corner
// that is not finite.
bool readBinaryStl(const char* path, TriangleMesh* mesh, std::string* error);

// The frame a mesh file says it is in ("LPS", "RAS", "MODEL": its "SPACE=" label, in an STL's
// header, a PLY's or OBJ's comment, a 3MF's metadata); empty when it says none.
std::string meshFileSpace(const char* path);
