"""Files in and out of the jobs: DWI and mask NIfTI images, FSL and MRtrix gradient tables, and the
safe write of every output (refusal to overwrite, temporary sibling, rename into place).

Gradient directions leave this module in world RAS coordinates, the frame every job hands to the
module functions, so that fitted directions and SH coefficients live in the scanner frame whatever
the orientation of the image.
"""

from __future__ import annotations

import contextlib
import inspect
import os
import re
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import _vistrel


# The largest b-value (s/mm^2) counted as b=0 when the user names none. It is the module's own default,
# read from a signature the module prints, so that a job and a module function called without a
# threshold always agree.
B0_THRESHOLD = inspect.signature(_vistrel.b0_mask).parameters["b0_threshold"].default


class InputError(ValueError):
    """A bad input file or option: the console scripts print it as one line and exit with status 2."""


@dataclass
class Dwi:
    """A diffusion-weighted series as the jobs use it."""

    data: np.ndarray  # float32 (X, Y, Z, N), C order
    affine: np.ndarray  # float64 (4, 4) voxel -> world RAS (mm)
    bvals: np.ndarray  # float64 (N,)
    bvecs: np.ndarray  # float64 (N, 3), world RAS, unit length (zero vectors stay zero)
    mask: np.ndarray  # bool (X, Y, Z)
    path: str  # the DWI file as the user named it
    mask_source: str  # the mask file, or "b0_mask"
    b0_threshold: float = B0_THRESHOLD


# ----------------------------------------------------------------------------------------------------------------
# Images


def _load_image(path, what: str):
    import nibabel as nib

    p = Path(path)
    if not p.exists():
        raise InputError(f"{what} {path}: no such file")
    if p.is_dir():
        raise InputError(f"{what} {path}: is a directory, expected a NIfTI image (.nii or .nii.gz)")
    try:
        img = nib.load(str(p))
        affine = np.asarray(img.affine, dtype=np.float64)
    except Exception as e:  # nibabel raises many kinds for unreadable files
        raise InputError(f"{what} {path}: not a readable NIfTI image ({_one_line(e)})") from None
    if not isinstance(img, (nib.Nifti1Image, nib.Nifti2Image)):
        raise InputError(f"{what} {path}: not a NIfTI image (.nii or .nii.gz)")
    if affine.shape != (4, 4) or not np.all(np.isfinite(affine)):
        raise InputError(f"{what} {path}: the voxel-to-world affine is not finite")
    if abs(np.linalg.det(affine[:3, :3])) < 1e-12:
        raise InputError(f"{what} {path}: the voxel-to-world affine is singular")
    return img, affine


def _image_data(img, path, what: str) -> np.ndarray:
    try:
        data = np.asarray(img.get_fdata(dtype=np.float32))
    except Exception as e:
        raise InputError(f"{what} {path}: cannot read the voxel data ({_one_line(e)})") from None
    return np.ascontiguousarray(data, dtype=np.float32)


def _one_line(e: BaseException) -> str:
    text = str(e).strip().splitlines()
    return text[0] if text else type(e).__name__


def shape_text(shape) -> str:
    return "[" + ", ".join(str(int(s)) for s in shape) + "]"


def load_dwi(path, *, fslgrad=None, grad=None, mask=None, b0_threshold: float = B0_THRESHOLD) -> Dwi:
    """Reads a 4-D DWI (any numeric type, converted to float32), its gradient table (`fslgrad` =
    (bvecs, bvals) files in FSL's convention, or `grad` = an MRtrix-style x y z b table in world
    coordinates) and its mask (a NIfTI image, or `b0_mask` of the data when None)."""
    img, affine = _load_image(path, "DWI")
    if len(img.shape) != 4:
        raise InputError(f"DWI {path}: expected a 4-D image (X, Y, Z, volumes), got {len(img.shape)}-D shape "
                         f"{shape_text(img.shape)}")
    n = img.shape[3]
    if (fslgrad is None) == (grad is None):
        raise InputError("give the gradient table either as --fslgrad BVECS BVALS or as --grad FILE")
    if fslgrad is not None:
        bvecs, bvals = read_fsl_table(fslgrad[0], fslgrad[1], affine)
        source = f"bvals {fslgrad[1]}"
    else:
        bvecs, bvals = read_mrtrix_table(grad)
        source = f"gradient table {grad}"
    if len(bvals) != n:
        raise InputError(f"{source} has {len(bvals)} entries but DWI {path} has {n} volumes")
    data = _image_data(img, path, "DWI")
    if mask is not None:
        m = load_mask(mask, img.shape[:3], affine)
        mask_source = str(mask)
    else:
        if not np.any(bvals <= b0_threshold):
            raise InputError(f"DWI {path}: no b=0 volume (b <= {b0_threshold:g}) to derive a brain mask from; "
                             f"pass --mask")
        m = _vistrel.b0_mask(data, bvals, b0_threshold=b0_threshold)
        mask_source = "b0_mask"
    return Dwi(data=data, affine=affine, bvals=bvals, bvecs=bvecs, mask=m, path=str(path), mask_source=mask_source,
               b0_threshold=float(b0_threshold))


def load_mask(path, shape, affine) -> np.ndarray:
    """A mask image on the DWI's grid: non-zero (and not NaN) voxels are in the mask."""
    img, maff = _load_image(path, "mask")
    mshape = img.shape[:3] if len(img.shape) == 4 and img.shape[3] == 1 else img.shape
    if tuple(mshape) != tuple(shape):
        raise InputError(f"mask {path}: shape {shape_text(img.shape)} does not match the DWI grid {shape_text(shape)}")
    if not np.allclose(maff, affine, rtol=0, atol=1e-3):
        raise InputError(f"mask {path}: its affine differs from the DWI's (a mask on another grid)")
    data = _image_data(img, path, "mask").reshape(mshape)
    return np.ascontiguousarray(np.nan_to_num(data, nan=0.0) != 0)


def load_map(path, what: str, shape, affine) -> np.ndarray:
    """A 3-D float32 map on the DWI's grid."""
    img, maff = _load_image(path, what)
    if tuple(img.shape) != tuple(shape):
        raise InputError(f"{what} {path}: shape {shape_text(img.shape)} does not match {shape_text(shape)}")
    if not np.allclose(maff, affine, rtol=0, atol=1e-3):
        raise InputError(f"{what} {path}: its affine differs from the DWI's")
    return _image_data(img, path, what)


# ----------------------------------------------------------------------------------------------------------------
# Gradient tables


def _read_numbers(path, what: str) -> list[list[float]]:
    p = Path(path)
    if not p.exists():
        raise InputError(f"{what} {path}: no such file")
    if p.is_dir():
        raise InputError(f"{what} {path}: is a directory")
    try:
        text = p.read_text(encoding="utf-8", errors="strict")
    except (OSError, UnicodeDecodeError) as e:
        raise InputError(f"{what} {path}: cannot read ({_one_line(e)})") from None
    rows = []
    for lineno, line in enumerate(text.splitlines(), start=1):
        line = line.split("#", 1)[0].replace(",", " ").strip()
        if not line:
            continue
        row = []
        for token in line.split():
            try:
                v = float(token)
            except ValueError:
                raise InputError(f"{what} {path}: line {lineno}: {token!r} is not a number") from None
            if not np.isfinite(v):
                raise InputError(f"{what} {path}: line {lineno}: {token} is not a finite number")
            row.append(v)
        rows.append(row)
    if not rows:
        raise InputError(f"{what} {path}: empty")
    return rows


def _unit(vectors: np.ndarray) -> np.ndarray:
    norms = np.linalg.norm(vectors, axis=1, keepdims=True)
    return np.where(norms > 0, vectors / np.where(norms > 0, norms, 1.0), 0.0)


def read_fsl_table(bvecs_path, bvals_path, affine) -> tuple[np.ndarray, np.ndarray]:
    """FSL bvecs/bvals as MRtrix3 reads them: the vectors are in the image axes, with x mirrored
    when the affine's determinant is positive; they are returned rotated into world RAS."""
    vals = _read_numbers(bvals_path, "bvals")
    if len(vals) != 1 and any(len(r) != 1 for r in vals):
        raise InputError(f"bvals {bvals_path}: expected one row (or one column) of b-values")
    bvals = np.array([v for r in vals for v in r], dtype=np.float64)
    if np.any(bvals < 0):
        raise InputError(f"bvals {bvals_path}: negative b-value")
    rows = _read_numbers(bvecs_path, "bvecs")
    widths = {len(r) for r in rows}
    if len(widths) != 1:
        raise InputError(f"bvecs {bvecs_path}: rows of different lengths")
    m = np.array(rows, dtype=np.float64)
    if m.shape[0] == 3:
        vecs = m.T
    elif m.shape[1] == 3:
        vecs = m
    else:
        raise InputError(f"bvecs {bvecs_path}: expected 3 rows (x, y, z), got shape {shape_text(m.shape)}")
    if len(vecs) != len(bvals):
        raise InputError(f"bvecs {bvecs_path} has {len(vecs)} directions but bvals {bvals_path} has "
                         f"{len(bvals)} b-values")
    vecs = vecs.copy()
    if np.linalg.det(affine[:3, :3]) > 0:
        vecs[:, 0] = -vecs[:, 0]
    world = vecs @ _vistrel.affine_rotation(affine).T
    return np.ascontiguousarray(_unit(world)), bvals


def read_mrtrix_table(path) -> tuple[np.ndarray, np.ndarray]:
    """An MRtrix-style table: one row x y z b per volume, directions in world (scanner) RAS."""
    rows = _read_numbers(path, "gradient table")
    if any(len(r) != 4 for r in rows):
        raise InputError(f"gradient table {path}: every row must hold 4 numbers (x y z b)")
    m = np.array(rows, dtype=np.float64)
    if np.any(m[:, 3] < 0):
        raise InputError(f"gradient table {path}: negative b-value")
    return np.ascontiguousarray(_unit(m[:, :3])), np.ascontiguousarray(m[:, 3])


def fsl_bvecs_text(world_bvecs: np.ndarray, affine: np.ndarray) -> str:
    """The FSL bvecs file (3 rows) of world RAS directions for an image with this affine."""
    rot = _vistrel.affine_rotation(affine)
    img = world_bvecs @ np.linalg.inv(rot).T
    if np.linalg.det(affine[:3, :3]) > 0:
        img[:, 0] = -img[:, 0]
    return "\n".join(" ".join(_exact(v) for v in row) for row in img.T) + "\n"


def bvals_text(bvals) -> str:
    return " ".join(_exact(b) for b in bvals) + "\n"


def mrtrix_table_text(world_bvecs, bvals) -> str:
    return "".join(f"{_exact(x)} {_exact(y)} {_exact(z)} {_exact(b)}\n" for (x, y, z), b in zip(world_bvecs, bvals))


def _exact(v) -> str:
    """The shortest text that reads back to the same double (tables written here lose nothing)."""
    v = float(v) + 0.0  # no "-0.0"
    return repr(v)[:-2] if repr(v).endswith(".0") else repr(v)


# ----------------------------------------------------------------------------------------------------------------
# Outputs

NIFTI_EXTENSIONS = (".nii.gz", ".nii")


def overwrite_refusal(path) -> str:
    return f"refusing to overwrite existing {path} — pass --overwrite to replace"


def check_outputs(paths, overwrite: bool) -> None:
    """Before any work: every output can be created, and none exists unless `overwrite`."""
    for path in paths:
        p = Path(path)
        if str(path) == "" or p.name in ("", ".", ".."):
            raise InputError(f"output {path!r}: not a file name")
        if (p.exists() or p.is_symlink()) and not overwrite:
            raise InputError(overwrite_refusal(path))
        ancestor = p.parent if str(p.parent) else Path(".")
        while not ancestor.exists():
            ancestor = ancestor.parent
        if not ancestor.is_dir() or not os.access(ancestor, os.W_OK | os.X_OK):
            raise InputError(f"output {path}: cannot create it ({ancestor} is not a writable directory)")


def _stem_and_extension(name: str) -> tuple[str, str]:
    dot = name.find(".", 1)  # a leading dot (a hidden file) does not start the extension
    return (name, "") if dot < 0 else (name[:dot], name[dot:])


def temp_sibling(path) -> Path:
    """.{stem}.tmp.{pid}.{nanos}{extension} next to `path`, the extension kept whole (".nii.gz"); the
    module's exports name theirs the same way."""
    p = Path(path)
    stem, ext = _stem_and_extension(p.name or "out")
    return p.with_name(f".{stem}.tmp.{os.getpid()}.{time.time_ns() % 1_000_000_000}{ext}")


def temp_siblings(path) -> list[Path]:
    """The temporary siblings of `path` that exist now (files, or directories of the directory
    formats), e.g. left by a process killed while it wrote `path`."""
    p = Path(path)
    stem, ext = _stem_and_extension(p.name or "out")
    pattern = re.compile(rf"\.{re.escape(stem)}\.tmp\.[0-9]+\.[0-9]+{re.escape(ext)}")
    try:
        names = os.listdir(p.parent)
    except OSError:
        return []
    return [p.parent / n for n in sorted(names) if pattern.fullmatch(n)]


@contextlib.contextmanager
def atomic_output(path):
    """Yields a temporary sibling to write to; on success it replaces `path` in one step, on any
    failure or interruption it is removed and `path` is untouched. Missing parents are created."""
    p = Path(path)
    try:
        p.parent.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise InputError(f"output {path}: cannot create its directory ({_one_line(e)})") from None
    tmp = temp_sibling(p)
    try:
        yield tmp
        os.replace(tmp, p)
    except OSError as e:
        raise InputError(f"output {path}: cannot write ({_one_line(e)})") from None
    finally:
        with contextlib.suppress(OSError):
            tmp.unlink()


def save_nifti(path, data: np.ndarray, affine: np.ndarray) -> str:
    """Writes an image atomically; bool maps are stored as uint8."""
    import nibabel as nib

    arr = data.astype(np.uint8) if data.dtype == np.bool_ else data
    img = nib.Nifti1Image(arr, affine)
    img.set_qform(affine, code=1)
    img.set_sform(affine, code=1)
    with atomic_output(path) as tmp:
        nib.save(img, str(tmp))
    return str(path)


def save_text(path, text: str) -> str:
    with atomic_output(path) as tmp:
        tmp.write_text(text, encoding="utf-8")
    return str(path)


EXPORT_FORMATS = ("zvf-archive", "zvf-directory", "dsistudio-fz", "dsistudio-fibgz", "dipy-pam5",
                  "mrtrix-sh-image", "mrtrix-fixel-dir")
EXPORT_EXTENSIONS = (".zvf", ".fz", ".fib.gz", ".pam5", ".mif", ".mif.gz", ".nii", ".nii.gz")


def check_export_target(path, format) -> None:
    """Before any work: the export's format is named or follows from the file name."""
    if format is None and not Path(str(path)).name.lower().endswith(EXPORT_EXTENSIONS):
        raise InputError(f"cannot infer the output format from {path}; use a .zvf, .fz, .fib.gz, .pam5, .mif(.gz) "
                         f"or .nii(.gz) extension, or pass --format (e.g. zvf-directory or mrtrix-fixel-dir)")


def output_base(path) -> str:
    """The output path without a known extension, the stem for the files written beside it."""
    s = str(path).rstrip("/")
    low = s.lower()
    for ext in (".fib.gz", ".mif.gz", ".nii.gz", ".zvf", ".fz", ".pam5", ".mif", ".nii", ".json"):
        if low.endswith(ext) and len(s) > len(ext):
            return s[: -len(ext)]
    return s
