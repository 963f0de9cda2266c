"""VTK's pipelines for the jobs of headmesh volume, the anchor of bench/ct.sh and
bench/smoothing.py, with the time of each stage on standard error.

    vtk_pipeline.py IN.nii OUT.ply ISO            flying edges, binary PLY
    vtk_pipeline.py IN.nii OUT.ply ISO --default  flying edges, largest region, windowed-sinc
                                                  smoothing, quadric decimation to 200 000
                                                  triangles, binary PLY
"""

import sys
import time

import vtk


def flying_edges(path, iso):
    """The NIfTI reader and flying edges at `iso`, without normals or gradients."""
    reader = vtk.vtkNIFTIImageReader()
    reader.SetFileName(path)
    edges = vtk.vtkFlyingEdges3D()
    edges.SetInputConnection(reader.GetOutputPort())
    edges.SetValue(0, iso)
    edges.ComputeNormalsOff()
    edges.ComputeGradientsOff()
    return reader, edges


def largest_region(source):
    """The largest connected region, its unused points dropped."""
    largest = vtk.vtkPolyDataConnectivityFilter()
    largest.SetInputConnection(source.GetOutputPort())
    largest.SetExtractionModeToLargestRegion()
    clean = vtk.vtkCleanPolyData()
    clean.SetInputConnection(largest.GetOutputPort())
    return clean


def smoother(source):
    """Windowed-sinc with the settings of an established reconstruction program."""
    smooth = vtk.vtkWindowedSincPolyDataFilter()
    smooth.SetInputConnection(source.GetOutputPort())
    smooth.SetNumberOfIterations(40)
    smooth.SetPassBand(0.01)
    smooth.NormalizeCoordinatesOn()
    smooth.NonManifoldSmoothingOn()
    smooth.BoundarySmoothingOff()
    smooth.FeatureEdgeSmoothingOff()
    return smooth


def run(stage, label):
    start = time.perf_counter()
    stage.Update()
    print(f"vtk stage: {label:<18} {time.perf_counter() - start:.2f} s", file=sys.stderr)


def main():
    full = "--default" in sys.argv
    reader, edges = flying_edges(sys.argv[1], float(sys.argv[3]))
    run(reader, "reading")
    run(edges, "flying edges")
    last = edges
    if full:
        clean = largest_region(edges)
        run(clean, "largest region")
        smooth = smoother(clean)
        run(smooth, "smoothing")
        decimate = vtk.vtkQuadricDecimation()
        decimate.SetInputConnection(smooth.GetOutputPort())
        cells = smooth.GetOutput().GetNumberOfCells()
        decimate.SetTargetReduction(max(0.0, 1 - 200000 / max(cells, 1)))
        run(decimate, "decimation")
        last = decimate
    writer = vtk.vtkPLYWriter()
    writer.SetInputConnection(last.GetOutputPort())
    writer.SetFileName(sys.argv[2])
    writer.SetFileTypeToBinary()
    start = time.perf_counter()
    writer.Write()
    print(f"vtk stage: {'writing':<18} {time.perf_counter() - start:.2f} s", file=sys.stderr)
    out = last.GetOutput()
    print(f"vtk: {out.GetNumberOfPoints()} points, {out.GetNumberOfCells()} triangles")


if __name__ == "__main__":
    main()
