"""An independent check that mesh files are closed and consistently wound: numpy counts the
directed edges (each must occur once, and its reverse once), and VTK's vtkFeatureEdges counts
border and non-manifold edges.

    closed.py FILE.dat...
"""

import sys

import numpy
import vtk
from vtk.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray


def read(path):
    tokens = open(path).read().split()
    n = int(tokens[0])
    points = numpy.array(tokens[1:1 + 3 * n], dtype=numpy.float64).reshape(n, 3)
    m = int(tokens[1 + 3 * n])
    faces = numpy.array(tokens[2 + 3 * n:2 + 3 * n + 3 * m], dtype=numpy.int64).reshape(m, 3) - 1
    return points, faces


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
    data = vtk.vtkPolyData()
    p = vtk.vtkPoints()
    p.SetData(numpy_to_vtk(points, deep=True))
    cells = numpy.hstack([numpy.full((len(faces), 1), 3), faces]).ravel()
    polys = vtk.vtkCellArray()
    polys.SetCells(len(faces), numpy_to_vtkIdTypeArray(cells, deep=True))
    data.SetPoints(p)
    data.SetPolys(polys)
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
        points, faces = read(path)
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
