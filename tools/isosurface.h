// isosurface: from a scalar volume to an indexed, consistently wound triangle mesh.
//
// Owns the Volume record, the readers for volume files (volume_io.cpp) and DICOM series
// (dicom_series.cpp), marching cubes, the fitting of a head
// into the viewer's view and the writer of the viewer's mesh file. Used by the headmesh
// command and its tests; no OpenGL, no display. Fallible functions return false and put a
// message that names the file into *error.

#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Volume {
    int nx = 0, ny = 0, nz = 0;
    // Voxel spacing along x, y and z, in millimetres.
    float spacing[3] = {1, 1, 1};
    // nx * ny * nz values, x fastest, then y, then z.
    std::vector<float> values;
};

// Triangles index `points` from 0. Seen from outside the solid (where values are below the
// iso-value), each triangle's corners run counter-clockwise.
struct TriangleMesh {
    std::vector<std::array<float, 3>> points;
    std::vector<std::array<int32_t, 3>> triangles;
};

// Reads a scalar INRIA image (.inr): 8, 16 or 32-bit integers, signed or not, or 32 or 64-bit
// floats, in either byte order.
bool readInrImage(const char* path, Volume* volume, std::string* error);

// Reads a single-file NIfTI-1 image (.nii, or gzip-compressed .nii.gz), applying its
// scl_slope and scl_inter. Voxel types as for INRIA images, in either byte order.
bool readNiftiImage(const char* path, Volume* volume, std::string* error);

// Reads a MetaImage: .mha with the voxels after the header, or .mhd with them in a file
// beside it; raw or zlib-compressed. The data file must be a plain name in the header's folder.
bool readMetaImage(const char* path, Volume* volume, std::string* error);

// Reads a folder of DICOM slices of one series, through GDCM: ordered by their position
// along the slice normal, spacing from the headers, rescale slope and intercept applied (so
// CT values are Hounsfield units).
bool readDicomSeries(const char* folder, Volume* volume, std::string* error);

// Asks the kernel to back the whole 2 MiB pages of a large, not yet touched block with huge
// pages, which makes filling it several times cheaper. Harmless where unsupported.
void adviseHugePages(void* data, size_t bytes);

// Any of the above, chosen by the file's extension; a folder is read as a DICOM series.
bool readVolume(const char* path, Volume* volume, std::string* error);

// Marching cubes at `iso`: a corner is inside when its value is above `iso`. Each crossing of
// a grid edge becomes one shared vertex, and faces whose four corners are ambiguous are
// resolved from their own values, so neighbouring cubes agree and the surface is closed
// wherever it does not reach the volume's border. Points are in millimetres, in volume axes.
// `progress`, when given, hears the fraction done after each slice.
TriangleMesh extractIsosurface(const Volume& volume, float iso,
                               const std::function<void(double)>& progress = {});

// Turns volume axes (z up, face toward +y) into the viewer's (y up, face toward +z).
void standUpright(TriangleMesh* mesh);

// Scales and moves a mesh already in the viewer's axes so that, turning about the vertical
// axis at any angle under the viewer's -20 degree tilt, it stays inside the orthographic view
// and above the caption bar.
void fitToView(TriangleMesh* mesh);

// standUpright() then fitToView(): turns a head scanned with z up and the face toward +y into the
// viewer's axes (y up, face toward +z), then scales and moves it so that, turning about the
// vertical axis at any angle under the viewer's -20 degree tilt, it stays inside the orthographic
// view and above the caption bar.
void fitHeadToView(TriangleMesh* mesh);

// Writes the viewer's mesh file: the counts, x z y records with numbers that read back to
// the same floats, and 1-based faces wound so that the viewer's facet normal points outward.
bool writeMeshFile(const TriangleMesh& mesh, const char* path, std::string* error);
