#pragma once
// The `GpuBatchExecutor` and `GpuImage` classes (gpu_batch/executor.cpp):
// the Python face of the streaming GPU executor and of its GPU-resident
// results. Their failures are `GpuBatchError`s (lib/errors.hpp) carrying
// `job_id`, `stage`, `kind` and `input_key`.
#include "lib/pyx.hpp"

namespace mavrel::bindings {

// The type objects, created on first use and kept for the process.
pyx::PyResult<PyObject*> gpu_batch_executor_type_object();
pyx::PyResult<PyObject*> gpu_image_type_object();

}  // namespace mavrel::bindings
