"""scikit-image's marching cubes on the same NIfTI-1 float volume that iso_bench reads.

    python3 iso_skimage.py VOLUME.nii LEVEL REPETITIONS

Times reading the file and extracting, as iso_bench does, and reports the best run and the
process's peak memory.
"""
import resource
import sys
import time

import numpy
from skimage import measure


def main():
    path, level, repetitions = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    best = float("inf")
    for _ in range(repetitions):
        start = time.perf_counter()
        raw = numpy.fromfile(path, dtype="<f4", offset=352)
        volume = raw.reshape(256, 256, 256)  # z, y, x as the file stores them
        verts, faces, _, _ = measure.marching_cubes(volume, level)
        best = min(best, time.perf_counter() - start)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"skimage seconds={best:.4f} points={len(verts)} triangles={len(faces)} "
          f"peak_mib={peak:.1f}")


main()
