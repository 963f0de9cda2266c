"""Reads a mesh file as other programs do, with none of headmesh's code, for the format tests:
binary STL, binary little-endian PLY, OBJ and 3MF (a ZIP and its XML). Corners are joined by
position, as slicers join an STL's.

    mesh_files.py FILE                 a "key value..." line each: label, vertices, triangles,
                                       lo, hi, centroid, volume (by the winding), closed,
                                       non_manifold_vertices, normals_agree (STL: each facet's
                                       normal with its winding)
    mesh_files.py --record RECORD SCHEMA   validates a record against the JSON Schema
    mesh_files.py --json FILE          parses FILE as JSON, or fails
"""

import json
import re
import struct
import sys
import zipfile
import xml.etree.ElementTree as ElementTree

import numpy as np


def read_stl(data):
    label = data[:80].decode("ascii", "replace").strip()
    count = struct.unpack_from("<I", data, 80)[0]
    if len(data) != 84 + 50 * count:
        raise SystemExit(f"STL: {count} facets need {84 + 50 * count} bytes, the file has {len(data)}")
    records = np.frombuffer(data, dtype=np.dtype([("n", "<f4", 3), ("v", "<f4", (3, 3)),
                                                  ("a", "<u2")]), offset=84, count=count)
    corners = records["v"].reshape(-1, 3)
    points, faces = np.unique(corners, axis=0, return_inverse=True)
    return label, points.astype(np.float64), faces.reshape(-1, 3), records["n"].astype(np.float64)


def read_ply(data):
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode("ascii")
    assert header.startswith("ply\nformat binary_little_endian 1.0\n"), header[:60]
    label = " ".join(line[len("comment "):] for line in header.splitlines()
                     if line.startswith("comment "))
    vertices = int(re.search(r"element vertex (\d+)", header).group(1))
    faces = int(re.search(r"element face (\d+)", header).group(1))
    points = np.frombuffer(data, "<f4", vertices * 3, end).reshape(-1, 3)
    body = np.frombuffer(data, np.dtype([("n", "u1"), ("v", "<i4", 3)]), faces,
                         end + 12 * vertices)
    assert (body["n"] == 3).all()
    return label, points.astype(np.float64), body["v"].astype(np.int64), None


def read_obj(data):
    label, points, faces = "", [], []
    for line in data.decode("ascii").splitlines():
        if line.startswith("# ") and not label:
            label = line[2:]
        elif line.startswith("v "):
            points.append([float(v) for v in line.split()[1:4]])
        elif line.startswith("f "):
            faces.append([int(v.split("/")[0]) - 1 for v in line.split()[1:4]])
    return label, np.array(points), np.array(faces, dtype=np.int64), None


def read_3mf(data, path):
    with zipfile.ZipFile(path) as z:
        names = set(z.namelist())
        assert {"[Content_Types].xml", "_rels/.rels", "3D/3dmodel.model"} <= names, names
        root = ElementTree.fromstring(z.read("3D/3dmodel.model"))
    ns = {"m": "http://schemas.microsoft.com/3dmanufacturing/core/2015/02"}
    assert root.get("unit") == "millimeter", root.get("unit")
    label = " ".join(m.text for m in root.findall("m:metadata", ns)
                     if m.get("name") == "Description")
    points = np.array([[float(v.get(a)) for a in "xyz"]
                       for v in root.iterfind(".//m:vertex", ns)])
    faces = np.array([[int(t.get(a)) for a in ("v1", "v2", "v3")]
                      for t in root.iterfind(".//m:triangle", ns)], dtype=np.int64)
    assert root.find("m:build/m:item", ns).get("transform") is None
    return label, points, faces, None


def weld(points, faces):
    """Corners at one position become one, as a slicer joins them."""
    unique, inverse = np.unique(points, axis=0, return_inverse=True)
    return unique, inverse.reshape(-1)[faces]


def solid(points, faces):
    edges = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    n = len(points)
    keys = edges[:, 0] * n + edges[:, 1]
    reverse = edges[:, 1] * n + edges[:, 0]
    unique, counts = np.unique(keys, return_counts=True)
    closed = bool((counts == 1).all() and np.isin(reverse, unique).all())
    # Each corner's triangles in one fan: walk the fans through each edge's reverse.
    pinched = 0
    if closed:
        corner_of = {int(k): i for i, k in enumerate(keys)}
        parent = list(range(len(edges)))

        def find(c):
            while parent[c] != c:
                parent[c] = parent[parent[c]]
                c = parent[c]
            return c
        t = len(faces)
        for h in range(len(edges)):
            r = corner_of[int(reverse[h])]
            # Half-edge h starts at its corner; its reverse ends there, at the next corner.
            tri, k = r % t, r // t
            nxt = ((k + 1) % 3) * t + tri
            parent[find(h)] = find(nxt)
        fans = {}
        for h in range(len(edges)):
            fans.setdefault(int(edges[h, 0]), set()).add(find(h))
        pinched = sum(1 for s in fans.values() if len(s) > 1)
    a, b, c = points[faces[:, 0]], points[faces[:, 1]], points[faces[:, 2]]
    volume = float(np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6)
    return closed, pinched, volume


def shells(faces):
    """Sets of triangles joined through shared edges."""
    parent = list(range(len(faces)))

    def find(f):
        while parent[f] != f:
            parent[f] = parent[parent[f]]
            f = parent[f]
        return f
    first = {}
    for f, (a, b, c) in enumerate(faces.tolist()):
        for u, v in ((a, b), (b, c), (c, a)):
            key = (u, v) if u < v else (v, u)
            if key in first:
                parent[find(f)] = find(first[key])
            else:
                first[key] = f
    return len({find(f) for f in range(len(faces))})


def summary(path):
    data = open(path, "rb").read()
    kind = path.rsplit(".", 1)[-1].lower()
    label, points, faces, normals = {
        "stl": lambda: read_stl(data), "ply": lambda: read_ply(data),
        "obj": lambda: read_obj(data), "3mf": lambda: read_3mf(data, path)}[kind]()
    points, faces = weld(points, faces)
    closed, pinched, volume = solid(points, faces)
    out = {"label": label, "vertices": len(points), "triangles": len(faces),
           "lo": points.min(axis=0).tolist(), "hi": points.max(axis=0).tolist(),
           "centroid": points.mean(axis=0).tolist(), "volume": volume, "closed": closed,
           "non_manifold_vertices": pinched, "shells": shells(faces)}
    if normals is not None:
        a, b, c = points[faces[:, 0]], points[faces[:, 1]], points[faces[:, 2]]
        winding = np.cross(b - a, c - a)
        winding /= np.maximum(np.linalg.norm(winding, axis=1, keepdims=True), 1e-30)
        out["normals_agree"] = bool((np.einsum("ij,ij->i", winding, normals) > 0.99).all())
    return out


def main():
    if sys.argv[1] == "--record":
        import jsonschema
        record = json.load(open(sys.argv[2]))
        jsonschema.validate(record, json.load(open(sys.argv[3])))
        print(json.dumps({"valid": True}))
    elif sys.argv[1] == "--json":
        json.load(open(sys.argv[2]))
        print(json.dumps({"valid": True}))
    else:
        # One "key value..." line each, for the tests to read without a JSON parser.
        for key, value in summary(sys.argv[1]).items():
            if isinstance(value, list):
                value = " ".join(repr(float(v)) for v in value)
            elif isinstance(value, bool):
                value = int(value)
            print(key, value)


if __name__ == "__main__":
    main()
