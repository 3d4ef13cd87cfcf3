"""Finding and loading the C library, with every prototype declared once."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

from .errors import LibraryNotFound

__all__ = [
    "HelloRecord",
    "Family",
    "Library",
    "Extension",
    "ExtError",
    "ExtPort",
    "load_library",
    "ENV_VARIABLE",
    "PathLike",
]

#: Environment variable naming the library file to load.
ENV_VARIABLE = "NEMLO_LIBRARY"

PathLike = Union[str, "os.PathLike[str]"]


class HelloRecord(ctypes.Structure):
    """The C HelloRecord: d0, d1, then three little-endian 16-bit words."""

    _fields_ = [
        ("byte0", ctypes.c_uint8),
        ("byte1", ctypes.c_uint8),
        ("word0", ctypes.c_uint16),
        ("word1", ctypes.c_uint16),
        ("word2", ctypes.c_uint16),
    ]


_handle = ctypes.c_void_p
_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32
_bytes = ctypes.POINTER(ctypes.c_uint8)

# Each serial function and its USB twin take the same arguments; the USB twin
# inserts FTDI_ after the prefix.
_PROTOTYPES: Dict[str, Tuple[str, Sequence[Any]]] = {
    "open_port": ("OpenPort", [ctypes.c_char_p, _u32, ctypes.POINTER(_handle)]),
    "close_port": ("ClosePort", [_handle]),
    "hello": ("HelloCmd", [_handle, _i32, ctypes.POINTER(HelloRecord)]),
    "measure": ("Measure", [_handle, _i32, ctypes.POINTER(ctypes.c_uint16)]),
    "lock_result": ("LockResult", [_handle, _i32]),
    "start_stream": ("StartStream", [_handle, _i32]),
    "stop_stream": ("StopStream", [_handle, _i32]),
    "get_stream_measure": ("GetStreamMeasure", [_handle, ctypes.POINTER(ctypes.c_uint16)]),
    "read_parameter": ("ReadParameter", [_handle, _i32, _i32, ctypes.POINTER(_i32)]),
    "write_parameter": ("WriteParameter", [_handle, _i32, _i32, _i32]),
    "read_custom_parameter": ("ReadCustomParameter", [_handle, _i32, _i32, _i32, _bytes]),
    "write_custom_parameter": ("WriteCustomParameter", [_handle, _i32, _i32, _i32, _bytes]),
    "flush_to_flash": ("FlushToFlash", [_handle, _i32]),
    "restore_from_flash": ("RestoreFromFlash", [_handle, _i32]),
    "custom_cmd": ("CustomCmd", [_handle, _bytes, _u32, _bytes, ctypes.POINTER(_u32)]),
}


class ExtError(ctypes.Structure):
    """The calling thread's last failure as the library keeps it (NemloExtError)."""

    _fields_ = [
        ("stage", ctypes.c_int32),
        ("system_error", ctypes.c_int32),
        ("expected", ctypes.c_uint32),
        ("received", ctypes.c_uint32),
        ("reason", ctypes.c_int32),
    ]


class ExtPort(ctypes.Structure):
    """One port as the library lists it (NemloExtPort)."""

    _fields_ = [
        ("kind", ctypes.c_int32),
        ("name", ctypes.c_char * 256),
        ("detail", ctypes.c_char * 256),
    ]


# The stages of NemloExtError.stage.
STAGE_NONE = 0
STAGE_ARGUMENT = 1
STAGE_OPEN = 2
STAGE_PURGE = 3
STAGE_WRITE = 4
STAGE_READ = 5
STAGE_REPLY = 6
STAGE_UNREQUESTED = 7
# What stood in the way (NemloExtError.reason).
REASON_NONE = 0
REASON_NO_SUCH_PORT = 1
REASON_PERMISSION = 2
REASON_BUSY = 3
REASON_NOT_SERIAL = 4
REASON_SETTINGS = 5
REASON_NO_USB_DRIVER = 6
REASON_NO_SUCH_BRIDGE = 7
REASON_HUNG_UP = 8
PORT_SERIAL = 1
PORT_USB = 2
#: The quiet waited for after a failed or short exchange: a late reply lands within it.
LATE_REPLY_MS = 300


class Family:
    """The fifteen functions of one family, as ctypes function objects."""

    open_port: Callable[..., int]
    close_port: Callable[..., int]
    hello: Callable[..., int]
    measure: Callable[..., int]
    lock_result: Callable[..., int]
    start_stream: Callable[..., int]
    stop_stream: Callable[..., int]
    get_stream_measure: Callable[..., int]
    read_parameter: Callable[..., int]
    write_parameter: Callable[..., int]
    read_custom_parameter: Callable[..., int]
    write_custom_parameter: Callable[..., int]
    flush_to_flash: Callable[..., int]
    restore_from_flash: Callable[..., int]
    custom_cmd: Callable[..., int]

    def __init__(self, dll: ctypes.CDLL, prefix: str) -> None:
        self.prefix = prefix
        for attribute, (suffix, argtypes) in _PROTOTYPES.items():
            function = getattr(dll, prefix + suffix)
            function.argtypes = list(argtypes)
            function.restype = ctypes.c_int32
            setattr(self, attribute, function)

    def __repr__(self) -> str:
        return f"<nemlo.Family {self.prefix}*>"


_EXT_PROTOTYPES: Dict[str, Tuple[str, Sequence[Any]]] = {
    "version": ("NemloExt_Version", []),
    "last_error": ("NemloExt_LastError", [ctypes.POINTER(ExtError)]),
    "describe_error": ("NemloExt_DescribeError", [ctypes.POINTER(ExtError), ctypes.c_char_p, _u32]),
    "list_ports": ("NemloExt_ListPorts", [ctypes.POINTER(ExtPort), _u32, ctypes.POINTER(_u32)]),
    "usb_provider": ("NemloExt_UsbProvider", [ctypes.c_char_p, _u32]),
    "wait_quiet": ("NemloExt_WaitQuiet", [_handle, _u32, _u32, ctypes.POINTER(_u32)]),
    "usb_wait_quiet": ("NemloExt_FTDI_WaitQuiet", [_handle, _u32, _u32, ctypes.POINTER(_u32)]),
}


class Extension:
    """The library's interface beside the thirty functions, where the loaded library has it.

    An older libnemlo lacks some or all of it: each function is None then,
    and the package falls back where it can (and says so where it cannot).
    """

    version: Optional[Callable[..., int]]
    last_error: Optional[Callable[..., int]]
    describe_error: Optional[Callable[..., int]]
    list_ports: Optional[Callable[..., int]]
    usb_provider: Optional[Callable[..., int]]
    wait_quiet: Optional[Callable[..., int]]
    usb_wait_quiet: Optional[Callable[..., int]]

    def __init__(self, dll: ctypes.CDLL) -> None:
        for attribute, (name, argtypes) in _EXT_PROTOTYPES.items():
            function = getattr(dll, name, None)
            if function is not None:
                function.argtypes = list(argtypes)
                function.restype = ctypes.c_int32
            setattr(self, attribute, function)

    @property
    def level(self) -> int:
        """The loaded library's NEMLOEXT_VERSION; 0 without the interface."""
        return int(self.version()) if self.version is not None else 0

    def error(self) -> Optional[ExtError]:
        """The calling thread's last failure, or None (none, or an older library)."""
        if self.last_error is None:
            return None
        record = ExtError()
        if self.last_error(ctypes.byref(record)) != 1:
            return None
        return record

    def describe(self, record: ExtError) -> Optional[str]:
        """The library's own words for a failure."""
        if self.describe_error is None:
            return None
        text = ctypes.create_string_buffer(512)
        if self.describe_error(ctypes.byref(record), text, len(text)) != 1:
            return None
        return text.value.decode("utf-8", "replace") or None


class Library:
    """One loaded copy of the C library and its two families."""

    def __init__(self, dll: ctypes.CDLL, path: str) -> None:
        self.dll = dll
        #: The file or loader name it was loaded from.
        self.path = path
        self.serial = Family(dll, "Nemlo_")
        self.usb = Family(dll, "Nemlo_FTDI_")
        #: The extension interface; its functions are None in an older library.
        self.ext = Extension(dll)

    def __repr__(self) -> str:
        return f"<nemlo.Library {self.path!r}>"


def _loader() -> Callable[[str], ctypes.CDLL]:
    # 32-bit Windows exports the functions as __stdcall; x64 Windows and every
    # other platform have one calling convention.
    if sys.platform == "win32" and ctypes.sizeof(ctypes.c_void_p) == 4:
        loader: Callable[[str], ctypes.CDLL] = getattr(ctypes, "WinDLL")
        return loader
    return ctypes.CDLL


def _file_names() -> List[str]:
    if sys.platform == "win32":
        return ["Nemlo.dll"]
    if sys.platform == "darwin":
        return ["libnemlo.1.dylib", "libnemlo.dylib"]
    return ["libnemlo.so.1"]


def _package_dir() -> Path:
    return Path(__file__).resolve().parent / "_lib"


_cache: Dict[str, Library] = {}
_cache_lock = threading.Lock()


def _new_lock_in_child() -> None:
    # A fork while another thread was loading would leave the child's copy held.
    global _cache_lock
    _cache_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_new_lock_in_child)


def _open(name: str) -> Library:
    with _cache_lock:
        library = _cache.get(name)
        if library is None:
            dll = _loader()(name)
            try:
                library = Library(dll, name)
            except AttributeError as e:
                raise OSError(f"not the Nemlo library ({e})") from None
            _cache[name] = library
        return library


def _candidates() -> List[Tuple[str, str, bool]]:
    """(what to load, how to name it in an error, whether it must be a file that exists)."""
    places: List[Tuple[str, str, bool]] = []
    for name in _file_names():
        path = _package_dir() / name
        places.append((str(path), str(path), True))
    seen = set()
    found = ctypes.util.find_library("nemlo")
    for name in ([found] if found else []) + _file_names():
        if name not in seen:
            seen.add(name)
            places.append((name, f"{name} through the system's library search", False))
    return places


def load_library(path: Optional[PathLike] = None) -> Library:
    """Loads the Nemlo C library and returns it (loaded once per file).

    Looks, in this order, at: ``path`` when given; else the file named by the
    ``NEMLO_LIBRARY`` environment variable when set; else a copy inside the
    package (``nemlo/_lib``), then the system's own search
    (``ctypes.util.find_library("nemlo")``, then ``libnemlo.so.1`` or
    ``Nemlo.dll`` through the platform's loader). A path given explicitly,
    directly or through the environment, is the only place looked at.
    Raises LibraryNotFound naming every place looked at and why each failed.
    """
    if path is not None:
        explicit: Optional[Tuple[str, str]] = (os.fspath(path), "the path given")
    elif os.environ.get(ENV_VARIABLE):
        explicit = (os.environ[ENV_VARIABLE], ENV_VARIABLE)
    else:
        explicit = None

    if explicit is not None:
        name, source = explicit
        # A file is loaded by its full path; a bare name goes to the loader.
        target = os.path.abspath(name) if Path(name).exists() else name
        places = [(target, f"{name} ({source})", False)]
    else:
        places = _candidates()

    tried: List[str] = []
    for name, described, must_exist in places:
        if must_exist and not Path(name).is_file():
            tried.append(f"{described}: no such file")
            continue
        try:
            return _open(name)
        except OSError as e:
            tried.append(f"{described}: {e}")
    raise LibraryNotFound(tried)
