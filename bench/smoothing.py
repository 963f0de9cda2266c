"""Smoothing measured on the shapes a CT makes terraces of, headmesh beside VTK's
windowed-sinc (40 iterations, pass band 0.01, normalised coordinates, non-manifold
smoothing on, boundary and feature-edge smoothing off).

A ball of radius 40 mm and a rod 2 mm across lying in the slice plane, sampled in voxels of
0.5 x 0.5 x 3 mm, each voxel holding the share of it that lies inside (partial volume).
For the ball: the area-weighted rms angle of the face normals from the true radial direction,
the rms radial error of the vertices, and the enclosed volume against the true one. For the
rod: its enclosed volume against what marching cubes gives.

A real CT (bench/cranium.py --as-scanned writes one with 1.5 mm slices): how far each
smoothed vertex lies from the unsmoothed surface, mean and 95th percentile, for headmesh and
for VTK's windowed-sinc.

    smoothing.py HEADMESH [N...]        the phantoms, headmesh with --smooth N (default 25)
    smoothing.py HEADMESH --ct CT.nii   the real CT at bone, 300 HU
"""

import os
import subprocess
import sys
import tempfile

import nibabel
import numpy
import vtk
from vtk.util.numpy_support import vtk_to_numpy

import meshfile
from vtk_pipeline import flying_edges, largest_region, smoother

VOXEL = numpy.array([0.5, 0.5, 3.0])
BALL_CENTRE, BALL_RADIUS = numpy.array([50.13, 50.21, 51.3]), 40.0
ROD_Y, ROD_Z, ROD_RADIUS, ROD_ENDS = 25.13, 15.2, 1.0, (5.0, 45.0)


def ball_inside(p):
    return BALL_RADIUS - numpy.linalg.norm(p - BALL_CENTRE, axis=-1)


def rod_inside(p):
    across = ROD_RADIUS - numpy.hypot(p[..., 1] - ROD_Y, p[..., 2] - ROD_Z)
    return numpy.minimum(across, numpy.minimum(p[..., 0] - ROD_ENDS[0], ROD_ENDS[1] - p[..., 0]))


def partial_volume(shape, inside):
    """Each voxel's share inside, from 4 x 4 x 12 samples where the surface may pass."""
    index = numpy.stack(numpy.meshgrid(*[numpy.arange(n) for n in shape], indexing="ij"), -1)
    centres = index * VOXEL
    d = inside(centres)
    values = (d > 0).astype(numpy.float32)
    reach = numpy.linalg.norm(VOXEL) / 2
    near = numpy.abs(d) <= reach
    steps = [4, 4, 12]
    offsets = numpy.stack(numpy.meshgrid(*[(numpy.arange(s) + 0.5) / s - 0.5 for s in steps],
                                         indexing="ij"), -1).reshape(-1, 3) * VOXEL
    where = centres[near]
    shares = numpy.empty(len(where), numpy.float32)
    for start in range(0, len(where), 4096):
        chunk = where[start:start + 4096, None, :] + offsets[None, :, :]
        shares[start:start + 4096] = (inside(chunk) > 0).mean(axis=1)
    values[near] = shares
    return values


def figures(points, triangles, truth_volume, ball):
    a, b, c = (points[triangles[:, k]] for k in range(3))
    cross = numpy.cross(b - a, c - a)
    volume = numpy.einsum("ij,ij->i", a, numpy.cross(b, c)).sum() / 6
    if not ball:
        return {"volume": volume / truth_volume}
    twice = numpy.linalg.norm(cross, axis=1)
    radial = (a + b + c) / 3 - BALL_CENTRE
    cosine = numpy.einsum("ij,ij->i", cross, radial) / numpy.maximum(
        twice * numpy.linalg.norm(radial, axis=1), 1e-30)
    angle = numpy.degrees(numpy.arccos(numpy.clip(cosine, -1, 1)))
    normals = numpy.sqrt((twice * angle ** 2).sum() / twice.sum())
    error = numpy.linalg.norm(points - BALL_CENTRE, axis=1) - BALL_RADIUS
    return {"normals": normals, "radial": numpy.sqrt((error ** 2).mean()),
            "volume": volume / truth_volume}


def vtk_surfaces(path):
    _, edges = flying_edges(path, 0.5)
    smooth = smoother(edges)
    smooth.Update()
    out = []
    for data in (edges.GetOutput(), smooth.GetOutput()):
        points = vtk_to_numpy(data.GetPoints().GetData()).astype(numpy.float64)
        cells = vtk_to_numpy(data.GetPolys().GetConnectivityArray()).reshape(-1, 3)
        out.append((points, cells))
    return out


def read_headmesh(path):
    """The viewer's file from --keep-units: (R, S, P) written as R P S, faces drawn k j i."""
    rps, faces = meshfile.read(path)
    # The NIfTI's RAS is the phantom's frame: x = R, y = A = -P, z = S.
    points = numpy.stack([rps[:, 0], -rps[:, 1], rps[:, 2]], axis=1)
    return points, faces[:, ::-1]


def distances(moved, surface):
    """|distance| of each point of `moved` from the surface `surface` (both vtkPolyData)."""
    locator = vtk.vtkStaticCellLocator()
    locator.SetDataSet(surface)
    locator.BuildLocator()
    points = vtk_to_numpy(moved.GetPoints().GetData())
    out = numpy.empty(len(points))
    closest = [0.0, 0.0, 0.0]
    cell, sub, d2 = vtk.reference(0), vtk.reference(0), vtk.reference(0.0)
    for i, p in enumerate(points):
        locator.FindClosestPoint(p, closest, cell, sub, d2)
        out[i] = float(d2) ** 0.5
    return out


def real_ct(headmesh, path):
    work = tempfile.mkdtemp()
    surfaces = {}
    for n in (0, 25):
        out = os.path.join(work, f"ct{n}.dat")
        subprocess.run([headmesh, "volume", path, out, "--iso", "300", "--triangles", "0",
                        "--keep-units", "--smooth", str(n)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        surfaces[n] = meshfile.polydata(*read_headmesh(out))
    _, edges = flying_edges(path, 300)
    clean = largest_region(edges)
    smooth = smoother(clean)
    smooth.Update()
    for label, moved, plain in (("headmesh", surfaces[25], surfaces[0]),
                                ("VTK windowed-sinc", smooth.GetOutput(), clean.GetOutput())):
        d = distances(moved, plain)
        print(f"{label:<18} from the unsmoothed surface: mean {d.mean():.3f} mm, "
              f"95th percentile {numpy.percentile(d, 95):.3f} mm ({len(d)} vertices)")


def main():
    headmesh = sys.argv[1]
    if sys.argv[2:3] == ["--ct"]:
        real_ct(headmesh, sys.argv[3])
        return
    settings = [int(a) for a in sys.argv[2:] if a.isdigit()] or [25]
    work = tempfile.mkdtemp()
    shapes = [("ball", (200, 200, 35), ball_inside, 4 / 3 * numpy.pi * BALL_RADIUS ** 3),
              ("rod", (100, 100, 12), rod_inside,
               numpy.pi * ROD_RADIUS ** 2 * (ROD_ENDS[1] - ROD_ENDS[0]))]
    for name, shape, inside, truth in shapes:
        path = os.path.join(work, name + ".nii")
        image = nibabel.Nifti1Image(partial_volume(shape, inside), numpy.diag(list(VOXEL) + [1]))
        nibabel.save(image, path)
        ball = name == "ball"
        plain, smooth = vtk_surfaces(path)
        rows = [("marching cubes (VTK)", figures(*plain, truth, ball)),
                ("VTK windowed-sinc", figures(*smooth, truth, ball))]
        for n in [0] + settings:
            out = os.path.join(work, name + ".dat")
            subprocess.run([headmesh, "volume", path, out, "--iso", "0.5", "--triangles", "0",
                            "--keep-units", "--all-pieces", "--smooth", str(n)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            rows.append((f"headmesh --smooth {n}", figures(*read_headmesh(out), truth, ball)))
        plain_volume = rows[0][1]["volume"]
        print(f"{name}:")
        for label, f in rows:
            if ball:
                print(f"  {label:<22} normals {f['normals']:.2f} deg, radial {f['radial']:.3f} mm,"
                      f" volume {f['volume']:.4f} of the true")
            else:
                print(f"  {label:<22} volume {f['volume']:.3f} of the true,"
                      f" {f['volume'] / plain_volume:.1%} of marching cubes'")


if __name__ == "__main__":
    main()
