"""A minimal PostgreSQL client over libpq through ctypes, for tests and
benchmarks that must read or write rows the module never shows (no
third-party driver can be installed here).

Text in, text out: parameters are sent as text (bytes as bytea hex), and
every value comes back as the server's text form, None for NULL; `bytea`
turns a bytea column's text form back into bytes.
"""
import ctypes
import ctypes.util

_lib = ctypes.CDLL(ctypes.util.find_library("pq") or "libpq.so.5")
_lib.PQconnectdb.restype = ctypes.c_void_p
_lib.PQconnectdb.argtypes = [ctypes.c_char_p]
_lib.PQstatus.argtypes = [ctypes.c_void_p]
_lib.PQerrorMessage.restype = ctypes.c_char_p
_lib.PQerrorMessage.argtypes = [ctypes.c_void_p]
_lib.PQfinish.argtypes = [ctypes.c_void_p]
_lib.PQexecParams.restype = ctypes.c_void_p
_lib.PQexecParams.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p,
                              ctypes.POINTER(ctypes.c_char_p), ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
_lib.PQresultStatus.argtypes = [ctypes.c_void_p]
_lib.PQresultErrorMessage.restype = ctypes.c_char_p
_lib.PQresultErrorMessage.argtypes = [ctypes.c_void_p]
_lib.PQntuples.argtypes = [ctypes.c_void_p]
_lib.PQnfields.argtypes = [ctypes.c_void_p]
_lib.PQgetisnull.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
_lib.PQgetvalue.restype = ctypes.c_char_p
_lib.PQgetvalue.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
_lib.PQclear.argtypes = [ctypes.c_void_p]

_CONNECTION_OK = 0
_COMMAND_OK, _TUPLES_OK = 1, 2


class Error(Exception):
    pass


def _text(value):
    if value is None:
        return None
    if isinstance(value, (bytes, bytearray)):
        return ("\\x" + bytes(value).hex()).encode()
    return str(value).encode()


def bytea(text):
    """The bytes of a bytea column read in text form ("\\x...")."""
    return None if text is None else bytes.fromhex(text[2:])


class Connection:
    def __init__(self, url):
        self._conn = _lib.PQconnectdb(url.encode())
        if _lib.PQstatus(self._conn) != _CONNECTION_OK:
            message = _lib.PQerrorMessage(self._conn).decode(errors="replace").strip()
            self.close()
            raise Error(message)

    def execute(self, sql, *params):
        """Runs one statement (its own transaction) and returns its rows as
        tuples of texts."""
        values = (ctypes.c_char_p * max(len(params), 1))(*[_text(p) for p in params])
        result = _lib.PQexecParams(self._conn, sql.encode(), len(params), None, values, None, None, 0)
        try:
            status = _lib.PQresultStatus(result)
            if status not in (_COMMAND_OK, _TUPLES_OK):
                message = (_lib.PQresultErrorMessage(result) if result else _lib.PQerrorMessage(self._conn))
                raise Error(message.decode(errors="replace").strip())
            return [tuple(None if _lib.PQgetisnull(result, r, c) else _lib.PQgetvalue(result, r, c).decode()
                          for c in range(_lib.PQnfields(result)))
                    for r in range(_lib.PQntuples(result))]
        finally:
            _lib.PQclear(result)

    def close(self):
        if self._conn:
            _lib.PQfinish(self._conn)
            self._conn = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
