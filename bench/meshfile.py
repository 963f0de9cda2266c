"""The viewer's mesh file for the bench scripts, read with numpy, and a triangle mesh as VTK's
vtkPolyData."""

import numpy
import vtk
from vtk.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray


def read(path):
    """The records as written (each vertex x z y) and the faces counted from 0, as written."""
    tokens = open(path).read().split()
    n = int(tokens[0])
    points = numpy.array(tokens[1:1 + 3 * n], dtype=numpy.float64).reshape(n, 3)
    m = int(tokens[1 + 3 * n])
    faces = numpy.array(tokens[2 + 3 * n:2 + 3 * n + 3 * m], dtype=numpy.int64).reshape(m, 3) - 1
    return points, faces


def polydata(points, triangles):
    data = vtk.vtkPolyData()
    vtk_points = vtk.vtkPoints()
    vtk_points.SetData(numpy_to_vtk(numpy.ascontiguousarray(points, dtype=numpy.float64),
                                    deep=True))
    cells = numpy.hstack([numpy.full((len(triangles), 1), 3), triangles]).astype(numpy.int64)
    polys = vtk.vtkCellArray()
    polys.SetCells(len(triangles), numpy_to_vtkIdTypeArray(cells.ravel(), deep=True))
    data.SetPoints(vtk_points)
    data.SetPolys(polys)
    return data
