/* The Python module's calls: each reads the caller's buffer in place through the buffer protocol
 * and calls the library's C interface on it. Built on the stable ABI, so that one binary serves
 * every later CPython. Small blocks keep the GIL, as zlib.crc32 does: releasing and retaking it
 * costs more than the work, and from many threads far more. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <kyv_structure_tools.h>

#include "piece_search.h"

/* From this length on the GIL is released for the call: bench/python_benchmark.py measures where
 * 8 threads overtake one. */
#define KYV_GIL_THRESHOLD ((Py_ssize_t)256 * 1024)
static Py_ssize_t gil_threshold = KYV_GIL_THRESHOLD;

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

/* Takes a C-contiguous buffer of `object`, writable when asked for; on failure raises TypeError
 * in Python's words (for a read-only or non-contiguous buffer too, whatever its exporter raised)
 * and returns -1. */
static int get_buffer(PyObject* object, Py_buffer* view, int writable, const char* name) {
  if (PyObject_GetBuffer(object, view, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) == 0) return 0;
  if (PyObject_CheckBuffer(object) == 0) {
    PyErr_Clear();
    raise_type_error(name, "a bytes-like object", object);
    return -1;
  }
  /* Why the exporter refused: its strided form tells, and an exporter that refuses that too
   * (a released memoryview) keeps its own error. */
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (PyObject_GetBuffer(object, view, PyBUF_FULL_RO) != 0) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return -1;
  }
  const int read_only = view->readonly;
  const int contiguous = PyBuffer_IsContiguous(view, 'C');
  PyBuffer_Release(view);
  if (writable && read_only) {
    raise_type_error(name, "writable, such as a bytearray", object);
  } else if (!contiguous) {
    PyErr_Format(PyExc_TypeError, "%s must be one contiguous piece of memory in C order", name);
  } else {
    PyErr_Restore(type, value, traceback);
    return -1;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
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

static PyObject* open_structure(PyObject* module, PyObject* const* arguments, Py_ssize_t count,
                                PyObject* keywords) {
  (void)module;
  static const char* const names[] = {"block", "type", "size"};
  PyObject* values[3];
  if (parse("open_structure", arguments, count, keywords, names, 2, 3, values) != 0) return NULL;
  uint32_t type = 0;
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
  if (size >= gil_threshold) {
    Py_BEGIN_ALLOW_THREADS status =
        kyv_open_structure(view.buf, (size_t)view.len, type, size, &error);
    Py_END_ALLOW_THREADS
  } else {
    status = kyv_open_structure(view.buf, (size_t)view.len, type, size, &error);
  }
  PyBuffer_Release(&view);
  return answer(status, &error);
}

static PyObject* close_structure(PyObject* module, PyObject* const* arguments, Py_ssize_t count,
                                 PyObject* keywords) {
  (void)module;
  static const char* const names[] = {"block", "update_time_stamp"};
  PyObject* values[2];
  if (parse("close_structure", arguments, count, keywords, names, 1, 2, values) != 0) return NULL;
  int update = 1;
  if (values[1] != NULL && (update = PyObject_IsTrue(values[1])) < 0) return NULL;
  Py_buffer view;
  if (get_buffer(values[0], &view, 1, "block") != 0) return NULL;
  kyv_error error = {NULL, 0};
  kyv_status_t status;
  if (view.len >= gil_threshold) {
    Py_BEGIN_ALLOW_THREADS status = kyv_close_structure(view.buf, (size_t)view.len, update, &error);
    Py_END_ALLOW_THREADS
  } else {
    status = kyv_close_structure(view.buf, (size_t)view.len, update, &error);
  }
  PyBuffer_Release(&view);
  return answer(status, &error);
}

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
  if (source.len >= gil_threshold) {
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
  if (view.len >= gil_threshold) {
    Py_BEGIN_ALLOW_THREADS valid = kyv_is_structure_valid(view.buf, (size_t)view.len);
    Py_END_ALLOW_THREADS
  } else {
    valid = kyv_is_structure_valid(view.buf, (size_t)view.len);
  }
  PyBuffer_Release(&view);
  return PyBool_FromLong(valid);
}

static PyObject* structure_defect(PyObject* module, PyObject* const* arguments, Py_ssize_t count,
                                  PyObject* keywords) {
  (void)module;
  static const char* const names[] = {"block"};
  PyObject* block;
  if (parse("structure_defect", arguments, count, keywords, names, 1, 1, &block) != 0) return NULL;
  Py_buffer view;
  if (get_buffer(block, &view, 0, "block") != 0) return NULL;
  kyv_defect_t defect;
  if (view.len >= gil_threshold) {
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
    PyErr_Clear();
    number = PyLong_FromLong(defect);
    if (number == NULL) return NULL;
  }
  return Py_BuildValue("(Ns)", number, kyv_defect_text(defect));
}

/* A search in progress: the image's buffer, held until the search ends, and the blocks of the
 * last piece searched, handed out one at a time. */
typedef struct structure_scan {
  PyObject base;
  Py_buffer view;
  int holding; /* the view is held: the search has not ended */
  int running; /* a piece is being searched, without the GIL */
  size_t alignment;
  size_t next;     /* the first offset not yet searched */
  size_t searched; /* every offset below it has been searched */
  kyv_python_batch batch;
  size_t handed; /* how many of the batch's blocks were handed out */
} structure_scan;

/* Offsets a piece spans: the search lets go of the GIL for one piece at a time and sees signals
 * between pieces, so a piece stays short on the slowest bytes; longer pieces cost less to start.
 * bench/python_benchmark.py measures both. */
#define KYV_PIECE_OFFSETS ((size_t)4 << 20)
/* Blocks a batch holds: a piece stops when its batch is full and the next starts behind the last
 * block, so that memory does not grow with the blocks found. */
#define KYV_BATCH_BLOCKS ((size_t)4096)

static PyObject* structure_scan_class;

/* Ends the search: the buffer is given back and no block is left. */
static void end_scan(structure_scan* scan) {
  if (scan->holding) {
    scan->holding = 0;
    PyBuffer_Release(&scan->view);
  }
  scan->batch.count = 0;
  scan->handed = 0;
}

/* Searches the next piece into the batch, without the GIL. Returns -1 with the exception set. */
static int search_piece(structure_scan* scan) {
  const size_t length = (size_t)scan->view.len;
  const size_t start = scan->next;
  const size_t alignment = scan->alignment;
  const size_t span = alignment >= KYV_PIECE_OFFSETS
                          ? alignment
                          : KYV_PIECE_OFFSETS - KYV_PIECE_OFFSETS % alignment;
  const size_t starts = span < length - start ? span : length - start;
  scan->batch.count = 0;
  scan->handed = 0;
  kyv_error error = {NULL, 0};
  scan->running = 1;
  PyThreadState* thread = PyEval_SaveThread();
  const kyv_status_t status = kyv_python_search_piece(
      (const unsigned char*)scan->view.buf, length, start, starts, alignment, &scan->batch, &error);
  PyEval_RestoreThread(thread);
  scan->running = 0;
  if (status != KYV_OK) {
    end_scan(scan);
    answer(status, &error);
    return -1;
  }
  /* A full batch stopped the piece at its last block: the search goes on behind it. Each bound
   * is compared before it is added, so that no offset wraps. */
  size_t resume;
  if (scan->batch.count == scan->batch.capacity) {
    const size_t last = scan->batch.items[scan->batch.count - 1].offset;
    resume = alignment < length - last ? last + alignment : length;
  } else {
    resume = span < length - start ? start + span : length;
  }
  scan->next = resume;
  scan->searched = resume;
  return 0;
}

static PyObject* structure_scan_next(PyObject* self) {
  structure_scan* scan = (structure_scan*)self;
  if (scan->running) {
    PyErr_SetString(PyExc_ValueError, "the search is already running in another thread");
    return NULL;
  }
  while (scan->handed == scan->batch.count) {
    if (!scan->holding) return NULL;
    /* Fewer bytes left than the smallest block: nothing more to find. */
    if ((size_t)scan->view.len - scan->next < KYV_MINIMAL_STRUCTURE_SIZE) {
      scan->searched = (size_t)scan->view.len;
      end_scan(scan);
      return NULL;
    }
    if (search_piece(scan) != 0) return NULL;
    if (PyErr_CheckSignals() != 0) {
      end_scan(scan);
      return NULL;
    }
  }
  const kyv_python_found found = scan->batch.items[scan->handed++];
  PyObject* offset = PyLong_FromSize_t(found.offset);
  PyObject* size = offset != NULL ? PyLong_FromUnsignedLong(found.size) : NULL;
  PyObject* item = size != NULL ? PyTuple_Pack(2, offset, size) : NULL;
  Py_XDECREF(offset);
  Py_XDECREF(size);
  return item;
}

static PyObject* structure_scan_close(PyObject* self, PyObject* unused) {
  (void)unused;
  structure_scan* scan = (structure_scan*)self;
  if (scan->running) {
    PyErr_SetString(PyExc_ValueError, "the search is already running in another thread");
    return NULL;
  }
  end_scan(scan);
  Py_RETURN_NONE;
}

static PyObject* structure_scan_searched(PyObject* self, void* unused) {
  (void)unused;
  return PyLong_FromSize_t(((structure_scan*)self)->searched);
}

static void structure_scan_dealloc(PyObject* self) {
  structure_scan* scan = (structure_scan*)self;
  PyTypeObject* type = Py_TYPE(self);
  end_scan(scan);
  PyMem_Free(scan->batch.items);
  freefunc free_object = (freefunc)PyType_GetSlot(type, Py_tp_free);
  free_object(self);
  Py_DECREF(type);
}

static PyMethodDef structure_scan_methods[] = {
    {"close", structure_scan_close, METH_NOARGS,
     "close($self, /)\n--\n\nEnds the search: no more blocks, and the image's buffer is given "
     "back."},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef structure_scan_members[] = {
    {"searched", structure_scan_searched, NULL,
     "The offset below which the image has been searched: its length once the search has run "
     "to the end.",
     NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyType_Slot structure_scan_slots[] = {
    {Py_tp_doc,
     "A search for blocks inside an image, made by find_structures: an iterator of "
     "(offset, size) that searches as the blocks are asked for."},
    {Py_tp_dealloc, structure_scan_dealloc},
    {Py_tp_iter, PyObject_SelfIter},
    {Py_tp_iternext, structure_scan_next},
    {Py_tp_methods, structure_scan_methods},
    {Py_tp_getset, structure_scan_members},
    {0, NULL},
};

static PyType_Spec structure_scan_spec = {
    "kyvstructuretools._native.StructureScan",
    sizeof(structure_scan),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    structure_scan_slots,
};

/* A StructureScan of the image: the arguments are checked and the buffer taken now, the search
 * runs as the blocks are asked for. */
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
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "alignment must be between 0 and %zu, not %S", (size_t)-1,
                   values[1]);
      return NULL;
    }
    if (alignment == 0) alignment = 1;
  }
  kyv_python_found* items = PyMem_Malloc(KYV_BATCH_BLOCKS * sizeof(kyv_python_found));
  if (items == NULL) return PyErr_NoMemory();
  structure_scan* scan = PyObject_New(structure_scan, (PyTypeObject*)structure_scan_class);
  if (scan == NULL) {
    PyMem_Free(items);
    return NULL;
  }
  scan->holding = 0;
  scan->running = 0;
  scan->alignment = alignment;
  scan->next = 0;
  scan->searched = 0;
  scan->batch.items = items;
  scan->batch.capacity = KYV_BATCH_BLOCKS;
  scan->batch.count = 0;
  scan->handed = 0;
  scan->view.len = 0;
  if (get_buffer(values[0], &scan->view, 0, "image") != 0) {
    scan->view.len = 0;
    Py_DECREF(scan);
    return NULL;
  }
  scan->holding = 1;
  return (PyObject*)scan;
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

static PyObject* library_version(PyObject* module, PyObject* unused) {
  (void)module;
  (void)unused;
  return PyUnicode_FromString(kyv_version());
}

/* The benchmark's knob: sets the length from which the calls release the GIL, answers the one
 * before. */
static PyObject* set_gil_threshold(PyObject* module, PyObject* length) {
  (void)module;
  const Py_ssize_t value = PyLong_AsSsize_t(length);
  if (value == -1 && PyErr_Occurred()) return NULL;
  const Py_ssize_t before = gil_threshold;
  gil_threshold = value;
  return PyLong_FromSsize_t(before);
}

#define KYV_FAST (METH_FASTCALL | METH_KEYWORDS)

/* Each text begins with the signature that inspect.signature reads. */
static PyMethodDef methods[] = {
    {"open_structure", (PyCFunction)(void (*)(void))open_structure, KYV_FAST,
     "open_structure($module, block, type, size=None)\n--\n\n"
     "Zero-fills `size` bytes of `block` (all of it when None), writes size and type, and stamps "
     "the machine identity and the current time."},
    {"close_structure", (PyCFunction)(void (*)(void))close_structure, KYV_FAST,
     "close_structure($module, block, update_time_stamp=True)\n--\n\n"
     "Seals `block`: stamps the current time unless told not to, then writes the trailer."},
    {"copy_structure", (PyCFunction)(void (*)(void))copy_structure, KYV_FAST,
     "copy_structure($module, destination, source)\n--\n\n"
     "Copies a valid `source` over a `destination` of the same type and size and seals it."},
    {"is_structure_valid", (PyCFunction)(void (*)(void))is_structure_valid, KYV_FAST,
     "is_structure_valid($module, block)\n--\n\n"
     "Whether `block` holds a sealed, well-formed block."},
    {"structure_defect", (PyCFunction)(void (*)(void))structure_defect, KYV_FAST,
     "structure_defect($module, block)\n--\n\n"
     "The first rule `block` breaks, as a Defect, and its text."},
    {"find_structures", (PyCFunction)(void (*)(void))find_structures, KYV_FAST,
     "find_structures($module, image, alignment=1)\n--\n\n"
     "A StructureScan of (offset, size) for every valid block inside `image`, found as they are "
     "asked for."},
    {"library_version", library_version, METH_NOARGS,
     "library_version($module, /)\n--\n\nThe version of the loaded library."},
    {"_bind", bind, METH_VARARGS, NULL},
    {"_set_gil_threshold", set_gil_threshold, METH_O,
     "_set_gil_threshold($module, length, /)\n--\n\n"
     "Sets the length from which the calls release the GIL; answers the one before."},
    {NULL, NULL, 0, NULL},
};

/* The -1 says that the module keeps its state in C globals, here the three bound classes, and so
   does not support sub-interpreters. */
static struct PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "kyvstructuretools._native", NULL, -1, methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__native(void) {
  PyObject* module = PyModule_Create(&module_definition);
  if (module == NULL) return NULL;
  if (PyModule_AddStringConstant(module, "VERSION", KYV_VERSION_STRING) != 0) {
    Py_DECREF(module);
    return NULL;
  }
  if (structure_scan_class == NULL) {
    structure_scan_class = PyType_FromSpec(&structure_scan_spec);
    if (structure_scan_class == NULL) {
      Py_DECREF(module);
      return NULL;
    }
  }
  Py_INCREF(structure_scan_class);
  if (PyModule_AddObject(module, "StructureScan", structure_scan_class) != 0) {
    Py_DECREF(structure_scan_class);
    Py_DECREF(module);
    return NULL;
  }
  return module;
}
