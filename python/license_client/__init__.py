"""Seats of a license-server from Python, over liblicense-client.so.1 (ctypes).

    import license_client

    with license_client.Client(servers=["10.0.0.5:9847"]) as client:
        with client.seat("zantu") as seat:
            print(seat.info()["license_id"])
            ...  # the seat is heartbeated meanwhile and checked in at the end

The library is found as liblicense-client.so.1 (the liblicense-client1
package), or at the path in LICENSE_CLIENT_LIBRARY. Errors raise LicenseError
(NoSeatsError, InvalidLicenseError, UnreachableError for the common codes).
A state callback runs on the library's thread.
"""

import ctypes
import ctypes.util
import os
import threading
from contextlib import contextmanager

__all__ = [
    "Client", "Seat", "LicenseError", "NoSeatsError", "InvalidLicenseError", "UnreachableError",
    "HELD", "RECONNECTING", "LOST", "RELEASED",
]

HELD, RECONNECTING, LOST, RELEASED = 0, 1, 2, 3
_STATE_NAMES = {HELD: "held", RECONNECTING: "reconnecting", LOST: "lost", RELEASED: "released"}

_ERR_UNREACHABLE, _ERR_NO_SEATS, _ERR_INVALID_LICENSE = 4, 5, 6


class LicenseError(Exception):
    """A failed call: `code` is the library's lc_code, str() its message."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


class NoSeatsError(LicenseError):
    pass


class InvalidLicenseError(LicenseError):
    pass


class UnreachableError(LicenseError):
    pass


class _Error(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("message", ctypes.c_char * 512)]


class _Info(ctypes.Structure):
    _fields_ = [
        ("product_id", ctypes.c_void_p),
        ("license_id", ctypes.c_void_p),
        ("seats_in_use", ctypes.c_uint32),
        ("max_seats", ctypes.c_uint32),
        ("expires_at", ctypes.c_int64),
        ("server_time", ctypes.c_int64),
        ("oauth_config", ctypes.c_void_p),
        ("state", ctypes.c_int),
        ("reserved", ctypes.c_int64 * 8),
    ]


_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(_Error), ctypes.c_void_p)

_lib = None
_lib_lock = threading.Lock()


def _load():
    global _lib
    with _lib_lock:
        if _lib is not None:
            return _lib
        path = os.environ.get("LICENSE_CLIENT_LIBRARY") or ctypes.util.find_library("license-client")
        lib = ctypes.CDLL(path or "liblicense-client.so.1")
        P, E = ctypes.c_void_p, ctypes.POINTER(_Error)
        for name, res, args in [
            ("lc_options_new", P, []),
            ("lc_options_free", None, [P]),
            ("lc_options_load_file", ctypes.c_int, [P, ctypes.c_char_p, E]),
            ("lc_options_add_server", ctypes.c_int, [P, ctypes.c_char_p, E]),
            ("lc_options_set_tls_files", ctypes.c_int, [P, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, E]),
            ("lc_options_set_heartbeat_seconds", ctypes.c_int, [P, ctypes.c_uint, E]),
            ("lc_options_set_limits", ctypes.c_int, [P, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, E]),
            ("lc_client_new", P, [P, E]),
            ("lc_client_free", None, [P]),
            ("lc_set_state_callback", None, [P, _CALLBACK, P]),
            ("lc_checkout", ctypes.c_int, [P, ctypes.c_char_p, ctypes.POINTER(P), E]),
            ("lc_checkout_wait", ctypes.c_int, [P, ctypes.c_char_p, ctypes.c_uint32, ctypes.POINTER(P), E]),
            ("lc_seat_release", ctypes.c_int, [P, E]),
            ("lc_seat_state", ctypes.c_int, [P]),
            ("lc_seat_info", ctypes.c_int, [P, ctypes.POINTER(_Info), E]),
            ("lc_info_clear", None, [ctypes.POINTER(_Info)]),
        ]:
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = res, args
        _lib = lib
        return lib


def _raise(err):
    message = err.message.decode("utf-8", "replace")
    cls = {_ERR_NO_SEATS: NoSeatsError, _ERR_INVALID_LICENSE: InvalidLicenseError,
           _ERR_UNREACHABLE: UnreachableError}.get(err.code, LicenseError)
    raise cls(err.code, message)


def _text(p):
    return None if not p else ctypes.string_at(p).decode("utf-8", "replace")


class Seat:
    """A held seat; release() (or leaving its `with` block) checks it in."""

    def __init__(self, client, handle):
        self._client = client
        self._handle = handle
        self._lock = threading.Lock()

    @property
    def state(self):
        """"held", "reconnecting", "lost" or "released"."""
        with self._lock:
            if self._handle is None:
                return "released"
            return _STATE_NAMES.get(self._client._lib.lc_seat_state(self._handle), "lost")

    def info(self):
        """The last reply's licence id, seat counts, expiry and oauth_config (JSON text or None)."""
        lib = self._client._lib
        with self._lock:
            if self._handle is None:
                raise LicenseError(1, "seat released")
            info, err = _Info(), _Error()
            if lib.lc_seat_info(self._handle, ctypes.byref(info), ctypes.byref(err)) != 0:
                _raise(err)
            try:
                return {
                    "product_id": _text(info.product_id),
                    "license_id": _text(info.license_id),
                    "seats_in_use": info.seats_in_use,
                    "max_seats": info.max_seats,
                    "expires_at": info.expires_at,
                    "server_time": info.server_time,
                    "oauth_config": _text(info.oauth_config),
                    "state": _STATE_NAMES.get(info.state, "lost"),
                }
            finally:
                lib.lc_info_clear(ctypes.byref(info))

    def release(self):
        """Checks the seat in (once; later calls do nothing)."""
        with self._lock:
            handle, self._handle = self._handle, None
        if handle is None:
            return
        err = _Error()
        if self._client._lib.lc_seat_release(handle, ctypes.byref(err)) != 0:
            _raise(err)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()
        return False


class Client:
    """A client of one or more seat servers (replicas); close() checks in every seat still held.

    servers: ["host:port", ...]; config: a client.toml path (its keys first, then the
    arguments); ca/cert/key: TLS files (default: the installation's identity directory);
    heartbeat_seconds: 5 to 80 (default 30).
    """

    def __init__(self, servers=None, config=None, ca=None, cert=None, key=None, heartbeat_seconds=None):
        self._lib = lib = _load()
        self._callback = None
        err = _Error()
        options = lib.lc_options_new()
        if not options:
            raise MemoryError()
        try:
            enc = lambda s: None if s is None else os.fsencode(s)
            if config is not None and lib.lc_options_load_file(options, enc(config), ctypes.byref(err)) != 0:
                _raise(err)
            for server in servers or []:
                if lib.lc_options_add_server(options, server.encode(), ctypes.byref(err)) != 0:
                    _raise(err)
            if (ca, cert, key) != (None, None, None):
                if lib.lc_options_set_tls_files(options, enc(ca), enc(cert), enc(key), ctypes.byref(err)) != 0:
                    _raise(err)
            if heartbeat_seconds is not None:
                if lib.lc_options_set_heartbeat_seconds(options, heartbeat_seconds, ctypes.byref(err)) != 0:
                    _raise(err)
            self._client = lib.lc_client_new(options, ctypes.byref(err))
            if not self._client:
                _raise(err)
        finally:
            lib.lc_options_free(options)

    def checkout(self, product, wait=None):
        """A Seat of `product`; with `wait` (seconds), retries while none is free."""
        handle, err = ctypes.c_void_p(), _Error()
        if wait is None:
            code = self._lib.lc_checkout(self._client, product.encode(), ctypes.byref(handle), ctypes.byref(err))
        else:
            code = self._lib.lc_checkout_wait(self._client, product.encode(), int(wait * 1000),
                                              ctypes.byref(handle), ctypes.byref(err))
        if code != 0:
            _raise(err)
        return Seat(self, handle.value)

    @contextmanager
    def seat(self, product, wait=None):
        """`with client.seat("zantu") as seat:` holds a seat for the block, checked in however it ends."""
        held = self.checkout(product, wait)
        try:
            yield held
        finally:
            held.release()

    def on_state_change(self, callback):
        """callback(state, reason) on the library's thread; state is a name, reason a message or None."""
        def trampoline(_seat, state, reason, _user):
            try:
                callback(_STATE_NAMES.get(state, "lost"),
                         reason.contents.message.decode("utf-8", "replace") if reason else None)
            except Exception:  # never into the library
                pass
        wrapped = _CALLBACK(trampoline) if callback is not None else _CALLBACK()
        self._lib.lc_set_state_callback(self._client, wrapped, None)
        self._callback = wrapped  # kept alive while the library may call it

    def close(self):
        client, self._client = getattr(self, "_client", None), None
        if client:
            self._lib.lc_client_free(client)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        self.close()
