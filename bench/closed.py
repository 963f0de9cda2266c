"""An independent check that mesh files are closed and consistently wound: numpy counts the
directed edges (each must occur once, and its reverse once), and VTK's vtkFeatureEdges counts
border and non-manifold edges.

    closed.py FILE.dat...
"""

import sys

import numpy
import vtk

import meshfile


def directed(faces):
    n = faces.max() + 1
    edges = numpy.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    keys = edges[:, 0] * n + edges[:, 1]
    reverse = edges[:, 1] * n + edges[:, 0]
    unique, counts = numpy.unique(keys, return_counts=True)
    repeated = int((counts > 1).sum())
    unmatched = int((~numpy.isin(reverse, unique)).sum())
    return repeated, unmatched


def vtk_counts(points, faces):
    data = meshfile.polydata(points, faces)
    counts = []
    for border in (True, False):
        edges = vtk.vtkFeatureEdges()
        edges.SetInputData(data)
        edges.FeatureEdgesOff()
        edges.ManifoldEdgesOff()
        edges.SetBoundaryEdges(border)
        edges.SetNonManifoldEdges(not border)
        edges.Update()
        counts.append(edges.GetOutput().GetNumberOfCells())
    return counts


def main():
    bad = 0
    for path in sys.argv[1:]:
        points, faces = meshfile.read(path)
        repeated, unmatched = directed(faces)
        border, crowded = vtk_counts(points, faces)
        ok = repeated == unmatched == border == crowded == 0
        bad += not ok
        print(f"{path}: {len(faces)} triangles; directed edges repeated {repeated}, without "
              f"their reverse {unmatched}; VTK: {border} border, {crowded} non-manifold edges: "
              f"{'closed and consistently wound' if ok else 'NOT closed'}")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
