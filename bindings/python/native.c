/* The Python module's calls: each reads the caller's buffer in place through the buffer protocol
 * and calls the library's C interface on it. Built on the stable ABI, so that one binary serves
 * every later CPython. Small blocks keep the GIL, as zlib.crc32 does: releasing and retaking it
 * costs more than the work, and from many threads far more. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <kyv_structure_tools.h>

/* From this length on the GIL is released for the call; zlib's threshold. */
#define KYV_GIL_THRESHOLD ((Py_ssize_t)5 * 1024)

/* The package's exception, status and defect classes, given once by the package when it is
 * imported. */
static PyObject* kyv_error_class;
/* Called by answer with the library's status number; the result becomes the first argument of the
   exception raised. NULL until _bind has run. */
static PyObject* kyv_status_class;
/* While this is NULL, structure_defect still works and gives the plain number, whereas answer
   needs its two classes and raises RuntimeError without them. */
static PyObject* kyv_defect_class;

/* Raises TypeError "`what`, not 'TYPE'" for `object`. */
static void raise_type_error(const char* name, const char* what, PyObject* object) {
  PyObject* type_name = PyType_GetName(Py_TYPE(object));
  /* The failed name lookup has already set an exception, so callers can return their error value
     either way. */
  if (type_name == NULL) return;
  PyErr_Format(PyExc_TypeError, "%s must be %s, not '%U'", name, what, type_name);
  Py_DECREF(type_name);
}

/* Takes a contiguous buffer of `object`, writable when asked for; on failure raises TypeError in
 * Python's words and returns -1. */
static int get_buffer(PyObject* object, Py_buffer* view, int writable, const char* name) {
  if (PyObject_GetBuffer(object, view, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) == 0) return 0;
  /* Only the two errors that mean an unsuitable object are reworded below; any other, such as
     MemoryError, reaches the caller unchanged. */
  if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_TypeError)) {
    return -1;
  }
  PyErr_Clear();
  /* The cause is found by elimination: no buffer support at all, then a buffer that is only
     read-only, and what remains is put down to gaps in the memory, as in
     memoryview(b"abcdef")[::2]. */
  if (PyObject_CheckBuffer(object) == 0) {
    raise_type_error(name, "a bytes-like object", object);
  } else if (writable && PyObject_GetBuffer(object, view, PyBUF_SIMPLE) == 0) {
    /* This second request was only a probe. It succeeded, so it holds an export that must be given
       back before the error is raised. */
    PyBuffer_Release(view);
    raise_type_error(name, "writable, such as a bytearray", object);
  } else {
    /* The read-only probe may have set its own error; when no probe was made there is nothing to
       clear and the call does nothing. */
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be one contiguous piece of memory", name);
  }
  return -1;
}

/* Reads an unsigned 32-bit integer argument; raises TypeError or ValueError and returns -1. */
static int get_uint32(PyObject* object, const char* name, uint32_t* value) {
  /* bool is a subclass of int, so True passes here and reads as 1. */
  if (!PyLong_Check(object)) {
    raise_type_error(name, "an int", object);
    return -1;
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
  /* -1 is also an ordinary result, so it counts as a failure only with an exception set. The
     integer -1 goes on to the range check, and so does 2**64, which returns -1 with overflow set
     to 1 and no exception. */
  if (number == -1 && PyErr_Occurred()) return -1;
  if (overflow != 0 || number < 0 || number > (long long)UINT32_MAX) {
    PyErr_Format(PyExc_ValueError, "%s must be between 0 and 4294967295, not %S", name, object);
    return -1;
  }
  *value = (uint32_t)number;
  return 0;
}

/* Raises KyvError for a status that is not KYV_OK and returns NULL; returns None otherwise. */
static PyObject* answer(kyv_status_t status, const kyv_error* error) {
  if (status == KYV_OK) Py_RETURN_NONE;
  if (kyv_error_class == NULL || kyv_status_class == NULL) {
    PyErr_SetString(PyExc_RuntimeError, "kyvstructuretools._native is used without its package");
    return NULL;
  }
  /* "N" hands the new status object over to the tuple. If creating it failed, Py_BuildValue sees
     the NULL and returns NULL with that first exception still set, so the one check below covers
     both calls. A NULL message becomes an empty string rather than None. */
  PyObject* arguments = Py_BuildValue("(Nsi)", PyObject_CallFunction(kyv_status_class, "i", status),
                                      error->message != NULL ? error->message : "", error->code);
  if (arguments == NULL) return NULL;
  PyObject* exception = PyObject_CallObject(kyv_error_class, arguments);
  Py_DECREF(arguments);
  if (exception != NULL) {
    /* PyErr_SetObject takes its own reference, so ours is dropped right after. If the constructor
       itself failed, its exception is the one that propagates. */
    PyErr_SetObject(kyv_error_class, exception);
    Py_DECREF(exception);
  }
  return NULL;
}

/* The arguments of a call, positional or by keyword, into `values` (NULL where not given).
 * Returns -1 with TypeError on a missing, unknown, repeated or surplus argument. */
static int parse(const char* function, PyObject* const* arguments, Py_ssize_t count,
                 PyObject* keywords, const char* const* names, Py_ssize_t required,
                 Py_ssize_t known, PyObject** values) {
  /* This must come first: `values` has room for `known` entries only, and the positional arguments
     are matched to them by index. */
  if (count > known) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", function, known,
                 count);
    return -1;
  }
  for (Py_ssize_t i = 0; i < known; ++i) values[i] = i < count ? arguments[i] : NULL;
  const Py_ssize_t given = keywords != NULL ? PyTuple_Size(keywords) : 0;
  for (Py_ssize_t k = 0; k < given; ++k) {
    /* A borrowed reference, so no path out of the loop has to release it. */
    PyObject* keyword = PyTuple_GetItem(keywords, k);
    Py_ssize_t i = 0;
    while (i < known && PyUnicode_CompareWithASCIIString(keyword, names[i]) != 0) ++i;
    if (i == known) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                   keyword);
      return -1;
    }
    /* A slot already filled by position or by an earlier keyword is refused. open_structure(b, 1,
       type=2) fails here, since position 1 has already set "type". */
    if (values[i] != NULL) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                   names[i]);
      return -1;
    }
    /* In the fastcall convention keyword values follow the positional ones in the same array. For
       open_structure(b, type=2, size=64) count is 1, so type is arguments[1] and size is
       arguments[2]. The references stay borrowed from the caller. */
    values[i] = arguments[count + k];
  }
  for (Py_ssize_t i = 0; i < required; ++i) {
    if (values[i] == NULL) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, names[i]);
      return -1;
    }
  }
  return 0;
}

/* Opens a block in a writable buffer and returns None, or raises through answer. The size and the
   buffer's full length both go to the library; this function does not compare them with each
   other. */
static PyObject* open_structure(PyObject* module, PyObject* const* arguments, Py_ssize_t count,
                                PyObject* keywords) {
  (void)module;
  static const char* const names[] = {"block", "type", "size"};
  PyObject* values[3];
  if (parse("open_structure", arguments, count, keywords, names, 2, 3, values) != 0) return NULL;
  uint32_t type = 0;
  /* Converted before the buffer is taken, so a bad type can return with nothing to release. The
     size has to wait, because its default is the buffer's length. */
  if (get_uint32(values[1], "type", &type) != 0) return NULL;
  Py_buffer view;
  if (get_buffer(values[0], &view, 1, "block") != 0) return NULL;
  /* No size, or None: the whole buffer. Any number, 0 too, is the size asked for. */
  uint32_t size = 0;
  if (values[2] == NULL || values[2] == Py_None) {
    if ((size_t)view.len > UINT32_MAX) {
      PyBuffer_Release(&view);
      PyErr_SetString(PyExc_ValueError, "a block longer than 4294967295 bytes needs a size");
      return NULL;
    }
    size = (uint32_t)view.len;
  } else if (get_uint32(values[2], "size", &size) != 0) {
    PyBuffer_Release(&view);
    return NULL;
  }
  kyv_error error = {NULL, 0};
  kyv_status_t status;
  if (size >= KYV_GIL_THRESHOLD) {
    /* The macro opens a brace scope that its partner closes, so `status` has to be declared
       outside it. No Python object may be touched in between; the held view keeps the memory
       exported meanwhile. */
    Py_BEGIN_ALLOW_THREADS status =
        kyv_open_structure(view.buf, (size_t)view.len, type, size, &error);
    Py_END_ALLOW_THREADS
  } else {
    status = kyv_open_structure(view.buf, (size_t)view.len, type, size, &error);
  }
  PyBuffer_Release(&view);
  return answer(status, &error);
}

/* Takes no size argument: the library gets the whole buffer's length, which also decides whether
   the GIL is released. */
static PyObject* close_structure(PyObject* module, PyObject* const* arguments, Py_ssize_t count,
                                 PyObject* keywords) {
  (void)module;
  static const char* const names[] = {"block", "update_time_stamp"};
  PyObject* values[2];
  if (parse("close_structure", arguments, count, keywords, names, 1, 2, values) != 0) return NULL;
  int update = 1;
  /* Any object is accepted and judged by its truth, so an explicit None means no update, unlike
     leaving the argument out. The test can run Python code and raise, hence its place before the
     buffer is taken. */
  if (values[1] != NULL && (update = PyObject_IsTrue(values[1])) < 0) return NULL;
  Py_buffer view;
  if (get_buffer(values[0], &view, 1, "block") != 0) return NULL;
  kyv_error error = {NULL, 0};
  kyv_status_t status;
  if (view.len >= KYV_GIL_THRESHOLD) {
    Py_BEGIN_ALLOW_THREADS status = kyv_close_structure(view.buf, (size_t)view.len, update, &error);
    Py_END_ALLOW_THREADS
  } else {
    status = kyv_close_structure(view.buf, (size_t)view.len, update, &error);
  }
  PyBuffer_Release(&view);
  return answer(status, &error);
}

/* Holds two views at once, so each exit after the first is taken must release what is held by
   then. The source needs only read access and may be bytes. */
static PyObject* copy_structure(PyObject* module, PyObject* const* arguments, Py_ssize_t count,
                                PyObject* keywords) {
  (void)module;
  static const char* const names[] = {"destination", "source"};
  PyObject* values[2];
  if (parse("copy_structure", arguments, count, keywords, names, 2, 2, values) != 0) return NULL;
  Py_buffer destination;
  if (get_buffer(values[0], &destination, 1, "destination") != 0) return NULL;
  Py_buffer source;
  if (get_buffer(values[1], &source, 0, "source") != 0) {
    PyBuffer_Release(&destination);
    return NULL;
  }
  kyv_error error = {NULL, 0};
  kyv_status_t status;
  /* The source's length alone chooses the path, even when the destination is much larger. */
  if (source.len >= KYV_GIL_THRESHOLD) {
    Py_BEGIN_ALLOW_THREADS status = kyv_copy_structure(destination.buf, (size_t)destination.len,
                                                       source.buf, (size_t)source.len, &error);
    Py_END_ALLOW_THREADS
  } else {
    status = kyv_copy_structure(destination.buf, (size_t)destination.len, source.buf,
                                (size_t)source.len, &error);
  }
  PyBuffer_Release(&source);
  PyBuffer_Release(&destination);
  return answer(status, &error);
}

static PyObject* is_structure_valid(PyObject* module, PyObject* const* arguments, Py_ssize_t count,
                                    PyObject* keywords) {
  (void)module;
  /* The usual call, one positional argument and no keywords, skips parse. Everything else, wrong
     calls included, goes through it for its error messages. */
  PyObject* block = count == 1 && keywords == NULL ? arguments[0] : NULL;
  if (block == NULL) {
    static const char* const names[] = {"block"};
    if (parse("is_structure_valid", arguments, count, keywords, names, 1, 1, &block) != 0) {
      return NULL;
    }
  }
  Py_buffer view;
  if (get_buffer(block, &view, 0, "block") != 0) return NULL;
  int valid;
  if (view.len >= KYV_GIL_THRESHOLD) {
    Py_BEGIN_ALLOW_THREADS valid = kyv_is_structure_valid(view.buf, (size_t)view.len);
    Py_END_ALLOW_THREADS
  } else {
    valid = kyv_is_structure_valid(view.buf, (size_t)view.len);
  }
  PyBuffer_Release(&view);
  return PyBool_FromLong(valid);
}

/* Returns a pair of defect and explanatory text. It reports through its result rather than through
   answer, so a defective block raises nothing. */
static PyObject* structure_defect(PyObject* module, PyObject* const* arguments, Py_ssize_t count,
                                  PyObject* keywords) {
  (void)module;
  static const char* const names[] = {"block"};
  PyObject* block;
  if (parse("structure_defect", arguments, count, keywords, names, 1, 1, &block) != 0) return NULL;
  Py_buffer view;
  if (get_buffer(block, &view, 0, "block") != 0) return NULL;
  kyv_defect_t defect;
  if (view.len >= KYV_GIL_THRESHOLD) {
    Py_BEGIN_ALLOW_THREADS defect = kyv_structure_defect(view.buf, (size_t)view.len);
    Py_END_ALLOW_THREADS
  } else {
    defect = kyv_structure_defect(view.buf, (size_t)view.len);
  }
  PyBuffer_Release(&view);
  /* A defect newer than the package's Defect stays a plain number. */
  PyObject* number =
      kyv_defect_class != NULL ? PyObject_CallFunction(kyv_defect_class, "i", defect) : NULL;
  if (number == NULL) {
    /* Clears the error of a failed conversion, or does nothing when no class is bound, so that the
       plain number is not returned with an exception pending. */
    PyErr_Clear();
    number = PyLong_FromLong(defect);
    if (number == NULL) return NULL;
  }
  /* "N" gives up our reference to the number, so it is not released here. */
  return Py_BuildValue("(Ns)", number, kyv_defect_text(defect));
}

/* The list that find_structures fills, and whether an append failed. */
typedef struct found_blocks {
  PyObject* list;
  int failed;
} found_blocks;

/* Callback for kyv_find_structures; it creates Python objects and so relies on the GIL being held.
   A block of 48 bytes at offset 64 is appended as (64, 48). */
static int KYV_CALL append_found(void* context, size_t offset, uint32_t size) {
  found_blocks* found = (found_blocks*)context;
  /* The casts matter: the values pass through variable arguments, where "n" reads a Py_ssize_t and
     "k" an unsigned long. */
  PyObject* item = Py_BuildValue("(nk)", (Py_ssize_t)offset, (unsigned long)size);
  if (item == NULL || PyList_Append(found->list, item) != 0) {
    Py_XDECREF(item);
    /* The Python exception stays set; this flag tells find_structures to return NULL and leave it
       in place. */
    found->failed = 1;
    return 0;
  }
  /* The list holds its own reference to the item. */
  Py_DECREF(item);
  return 1;
}

/* A list of (offset, size) for every block found; the package makes a generator of it. The GIL
 * is kept: every block found becomes a Python object at once. */
static PyObject* find_structures(PyObject* module, PyObject* const* arguments, Py_ssize_t count,
                                 PyObject* keywords) {
  (void)module;
  static const char* const names[] = {"image", "alignment"};
  PyObject* values[2];
  if (parse("find_structures", arguments, count, keywords, names, 1, 2, values) != 0) return NULL;
  size_t alignment = 1;
  if (values[1] != NULL) {
    if (!PyLong_Check(values[1])) {
      raise_type_error("alignment", "an int", values[1]);
      return NULL;
    }
    alignment = PyLong_AsSize_t(values[1]);
    if (alignment == (size_t)-1 && PyErr_Occurred()) {
      /* Negative and oversized integers both arrive here as OverflowError and are restated as
         ValueError. Zero is in range and is passed to the library as it is. */
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "alignment must be between 0 and %zu, not %S", (size_t)-1,
                   values[1]);
      return NULL;
    }
  }
  Py_buffer view;
  if (get_buffer(values[0], &view, 0, "image") != 0) return NULL;
  found_blocks found = {PyList_New(0), 0};
  if (found.list == NULL) {
    PyBuffer_Release(&view);
    return NULL;
  }
  kyv_error error = {NULL, 0};
  const kyv_status_t status = kyv_find_structures(view.buf, (size_t)view.len, alignment,
                                                  append_found, &found, NULL, &error);
  PyBuffer_Release(&view);
  if (found.failed || status != KYV_OK) {
    Py_DECREF(found.list);
    /* The callback's failure is tested first because its exception is already set; answer would
       replace it, or return None for a status of KYV_OK. */
    return found.failed ? NULL : answer(status, &error);
  }
  return found.list;
}

/* The package hands over its KyvError, Status and Defect classes once. */
static PyObject* bind(PyObject* module, PyObject* arguments) {
  (void)module;
  PyObject* classes[3];
  if (!PyArg_ParseTuple(arguments, "OOO", &classes[0], &classes[1], &classes[2])) return NULL;
  PyObject** slots[3] = {&kyv_error_class, &kyv_status_class, &kyv_defect_class};
  for (int i = 0; i < 3; ++i) {
    /* The parsed classes are borrowed, and the static slots need references of their own. Taking
       the new one before dropping the old keeps a class alive when it is bound a second time. */
    Py_INCREF(classes[i]);
    Py_XDECREF(*slots[i]);
    *slots[i] = classes[i];
  }
  Py_RETURN_NONE;
}

/* Asks the library loaded at run time, while the module's VERSION constant is fixed from the
   header at compile time, so the two can differ. */
static PyObject* library_version(PyObject* module, PyObject* unused) {
  (void)module;
  (void)unused;
  return PyUnicode_FromString(kyv_version());
}

/* Functions with these flags take four parameters, not PyCFunction's two, so the table casts them
   through void (*)(void) and the flags must match the real signature. */
#define KYV_FAST (METH_FASTCALL | METH_KEYWORDS)

static PyMethodDef methods[] = {
    {"open_structure", (PyCFunction)(void (*)(void))open_structure, KYV_FAST,
     "open_structure(block, type, size=None)"},
    {"close_structure", (PyCFunction)(void (*)(void))close_structure, KYV_FAST,
     "close_structure(block, update_time_stamp=True)"},
    {"copy_structure", (PyCFunction)(void (*)(void))copy_structure, KYV_FAST,
     "copy_structure(destination, source)"},
    {"is_structure_valid", (PyCFunction)(void (*)(void))is_structure_valid, KYV_FAST,
     "is_structure_valid(block)"},
    {"structure_defect", (PyCFunction)(void (*)(void))structure_defect, KYV_FAST,
     "structure_defect(block)"},
    {"find_structures", (PyCFunction)(void (*)(void))find_structures, KYV_FAST,
     "find_structures(image, alignment=1)"},
    {"library_version", library_version, METH_NOARGS,
     "library_version(): the version of the loaded library"},
    {"_bind", bind, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

/* The -1 says that the module keeps its state in C globals, here the three bound classes, and so
   does not support sub-interpreters. */
static struct PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "kyvstructuretools._native", NULL, -1, methods, NULL, NULL, NULL, NULL,
};

/* Leaves the class slots empty; the package fills them by calling _bind after the import. */
PyMODINIT_FUNC PyInit__native(void) {
  PyObject* module = PyModule_Create(&module_definition);
  if (module == NULL) return NULL;
  if (PyModule_AddStringConstant(module, "VERSION", KYV_VERSION_STRING) != 0) {
    Py_DECREF(module);
    return NULL;
  }
  return module;
}
