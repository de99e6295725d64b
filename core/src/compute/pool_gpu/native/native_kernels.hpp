#pragma once
// Every native single-operation kernel of the GPU back end, with the
// one-stop entry points the batch driver tries in its fixed order.
#include "compute/pool_gpu/native/native_byte_op.hpp"
#include "compute/pool_gpu/native/native_composite.hpp"
#include "compute/pool_gpu/native/native_crop_merge.hpp"
#include "compute/pool_gpu/native/native_flip.hpp"
#include "compute/pool_gpu/native/native_pad_hsv.hpp"
#include "compute/pool_gpu/native/native_paste.hpp"
#include "compute/pool_gpu/native/native_put_alpha.hpp"
#include "compute/pool_gpu/native/native_transpose.hpp"
#include "compute/pool_gpu/native/native_kernel_run.hpp"
