"""VTK's pipeline for the same job as headmesh volume, the anchor of bench/ct.sh:
NIfTI reader, flying edges with its default threads, binary PLY writer.

    vtk_pipeline.py IN.nii OUT.ply ISO
"""

import sys

import vtk


def main():
    reader = vtk.vtkNIFTIImageReader()
    reader.SetFileName(sys.argv[1])
    edges = vtk.vtkFlyingEdges3D()
    edges.SetInputConnection(reader.GetOutputPort())
    edges.SetValue(0, float(sys.argv[3]))
    edges.ComputeNormalsOff()
    edges.ComputeGradientsOff()
    writer = vtk.vtkPLYWriter()
    writer.SetInputConnection(edges.GetOutputPort())
    writer.SetFileName(sys.argv[2])
    writer.SetFileTypeToBinary()
    writer.Write()
    out = edges.GetOutput()
    print(f"vtk: {out.GetNumberOfPoints()} points, {out.GetNumberOfCells()} triangles")


if __name__ == "__main__":
    main()
