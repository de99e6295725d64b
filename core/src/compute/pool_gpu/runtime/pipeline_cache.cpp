/*
 * Turns a shader variant into a compute pipeline and keeps it under the variant's name plus its
 * override values. A request first gets its fma constant, then moves to the GPU thread, where the
 * cache is searched under its lock. On a miss the source is rewritten for overrides that are
 * false, the module is made, the bind group layout is derived from the `@binding` attributes in
 * the text, and the pipeline is built. Module and pipeline creation each run inside a validation
 * error scope, so a rejected shader comes back as an error of this request. Failures are not
 * cached.
 */
#include "compute/pool_gpu/runtime/pipeline_cache.hpp"

#include <array>
#include <charconv>
#include <vector>

#include "compute/pool_gpu/runtime/context.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

namespace wgpu = device::wgpu;
using support::LogLevel;

// How long a popped error scope may take to answer (the library answers at
// once; the bound only keeps a broken library from hanging the thread).
constexpr std::uint64_t SCOPE_WAIT_NS = 30'000'000'000ull;

// ---------------------------------------------------------------------------
// The binding scan.

// The code point that starts at s[i] (UTF-8; a broken sequence reads as
// one byte that is not white space) and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  // The caller must pass i < s.size(). The lead byte gives the length and each continuation byte
  // adds six bits: C2 A0 reads as (0x02 << 6) | 0x20 = 0xA0, length 2.
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    // -1 stands for both a missing byte and one that is not of the form 10xxxxxx, so a sequence
    // cut off by the end of the text counts as broken.
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0) {
    const int c1 = cont(1);
    if (c1 >= 0) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  } else if ((b0 & 0xF0) == 0xE0) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) return {static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2), 3};
  } else if ((b0 & 0xF8) == 0xF0) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    const int c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      return {static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4};
    }
  }
  // U+FFFD is not white space, so a broken byte stops the trimming instead of being removed.
  return {0xFFFD, 1};
}

// Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = decode_at(s, 0);
    if (!is_unicode_space(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The start of the last code point: up to three continuation bytes back.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [c, n] = decode_at(s, start);
    // The decoded code point must end exactly at the end of the text. For a space followed by a
    // stray 0x80, the step back lands on the space with n = 1, but 0 + 1 != 2, so nothing is cut
    // off.
    if (start + n != s.size() || !is_unicode_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

// An unsigned 32-bit decimal with an optional single "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // "+7" gives 7. "++7" fails at the second sign, and "+" alone is empty by the next check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the value is below 2^32 before the next multiplication and the
    // 64-bit sum cannot overflow. "4294967296" is refused at its last digit.
    if (value > 0xFFFF'FFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  // The bound is inclusive: a text that ends in a newline yields one more empty line, and an empty
  // text yields one empty line. The visitor returns false to stop early.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!visit(line)) return;
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// ---------------------------------------------------------------------------
// Compilation (on the GPU thread).

struct ScopeAnswer {
  bool called = false;
  std::uint32_t status = 0;
  std::uint32_t type = 0;
  std::string message;
};

// Pops the innermost error scope: nothing when it captured no error, else
// the library's text.
std::optional<std::string> pop_error_scope(const device::GpuDevice& gpu) {
  ScopeAnswer answer;
  wgpu::CallbackInfo<wgpu::PopErrorScopeCallback> on_pop;
  // In this mode the callback runs inside the wait below, on this thread, so `answer` can live on
  // the stack and needs no lock.
  on_pop.mode = wgpu::callback_mode::WaitAnyOnly;
  on_pop.callback = [](std::uint32_t status, std::uint32_t type, wgpu::StringView message, void* userdata1, void*) {
    auto* a = static_cast<ScopeAnswer*>(userdata1);
    a->called = true;
    a->status = status;
    a->type = type;
    // Copied because the library's message is valid only during the callback.
    a->message = std::string(message.view());
  };
  on_pop.userdata1 = &answer;
  wgpu::FutureWaitInfo wait{gpu.procs->device_pop_error_scope(gpu.device, on_pop), 0};
  const std::uint32_t waited = gpu.procs->instance_wait_any(gpu.instance, 1, &wait, SCOPE_WAIT_NS);
  // A timeout is reported as an error text, so callers treat a scope that did not answer like a
  // failed validation.
  if (waited != wgpu::wait_status::Success || !answer.called) return std::string("the error scope did not answer");
  if (answer.status != wgpu::request_status::Success) {
    return answer.message.empty() ? std::string("the error scope could not be popped") : answer.message;
  }
  if (answer.type == wgpu::error_type::NoError) return std::nullopt;
  // The fallback text keeps the message useful when the library gives none; the caller decides by
  // the presence of a value, not by its content.
  return answer.message.empty() ? std::string("validation error") : answer.message;
}

CoreError no_validated_pipeline(std::string_view name) {
  // One message serves a rejected module, an unsupported binding count and a rejected pipeline;
  // the actual cause goes to the debug log.
  return CoreError::ValueError("GPU operation '" + std::string(name) + "' has no validated executable pipeline");
}

std::string variant_text(const GpuShaderVariant& v) {
  return "variant=" + std::string(v.variant_name) + override_values_text(v.constants) + " file=" +
         std::string(v.shader_file);
}

// The layout entries of a binding arrangement (the table in the header).
std::vector<wgpu::BindGroupLayoutEntry> layout_entries(const WgslBindingScan& scan) {
  using namespace wgpu::buffer_binding_type;
  constexpr std::uint32_t R = ReadOnlyStorage;
  constexpr std::uint32_t W = Storage;
  constexpr std::uint32_t U = Uniform;
  std::vector<std::uint32_t> kinds;
  // The order of the kinds is the order of the binding numbers. The count alone settles three and
  // five bindings; two and four each have two arrangements, told apart by the writable flags. The
  // default case means five, since compile_shader_variant has already refused counts outside 2 to
  // 5.
  switch (scan.binding_count) {
    case 2: kinds = scan.binding0_writable ? std::vector<std::uint32_t>{W, U} : std::vector<std::uint32_t>{R, W}; break;
    case 3: kinds = {R, W, U}; break;
    case 4: kinds = scan.binding1_writable ? std::vector<std::uint32_t>{R, W, U, R} : std::vector<std::uint32_t>{R, R, W, U}; break;
    default: kinds = {R, R, R, W, U}; break;
  }
  std::vector<wgpu::BindGroupLayoutEntry> entries(kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // The index is the binding number, so a shader's bindings are expected to run from 0 without
    // gaps.
    entries[i].binding = static_cast<std::uint32_t>(i);
    entries[i].visibility = wgpu::shader_stage::Compute;
    entries[i].buffer.type = kinds[i];
  }
  return entries;
}

}  // namespace

std::string override_values_text(std::span<const GpuShaderConstant> constants) {
  // No constants give an empty text, so such a variant is cached under its plain name.
  if (constants.empty()) return {};
  std::string text = "[";
  for (std::size_t i = 0; i < constants.size(); ++i) {
    if (i > 0) text += ',';
    text += constants[i].key;
    text += '=';
    char digits[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same value, so
    // different values give different cache keys. EMULATED_FMA at 1.0 gives "[EMULATED_FMA=1]".
    // The order of the constants is part of the text too.
    const auto written = std::to_chars(std::begin(digits), std::end(digits), constants[i].value);
    text.append(digits, written.ptr);
  }
  text += ']';
  return text;
}

WgslBindingScan scan_wgsl_bindings(std::string_view wgsl) {
  // Starting at -1 makes a text without bindings count as 0, which compile_shader_variant rejects.
  std::int32_t largest = -1;
  constexpr std::string_view ATTRIBUTE = "@binding(";
  for_each_line(wgsl, [&](std::string_view line) {
    // This is a plain text search that looks at the first attribute on a line, so a shader must
    // put each binding on a line of its own. An argument that is not a decimal number is skipped.
    const std::size_t at = line.find(ATTRIBUTE);
    if (at == std::string_view::npos) return true;
    const std::size_t open = at + ATTRIBUTE.size();
    const std::size_t close = line.find(')', open);
    if (close == std::string_view::npos) return true;
    if (auto n = parse_u32(trim_unicode_space(line.substr(open, close - open)))) {
      largest = std::max(largest, static_cast<std::int32_t>(*n));
    }
    return true;
  });
  WgslBindingScan scan;
  // Widened before the addition so that the largest 32-bit index cannot overflow. The count is the
  // highest index plus one, not the number of declarations: indices 0 and 2 give 3.
  scan.binding_count = static_cast<std::int64_t>(largest) + 1;
  if (scan.binding_count == 4) {
    for_each_line(wgsl, [&](std::string_view line) {
      if (line.find("@binding(1)") == std::string_view::npos) return true;
      // The first line that names binding 1 decides, so its access mode must stand on the same
      // line as the attribute.
      scan.binding1_writable = line.find("read_write") != std::string_view::npos;
      return false;
    });
  }
  if (scan.binding_count == 2) {
    for_each_line(wgsl, [&](std::string_view line) {
      // The match is on the exact spelling, including the space after the comma; a declaration
      // written otherwise leaves binding 0 read-only in the layout.
      if (line.find("@binding(0)") != std::string_view::npos &&
          line.find("var<storage, read_write>") != std::string_view::npos) {
        scan.binding0_writable = true;
        return false;
      }
      return true;
    });
  }
  return scan;
}

OverriddenWgsl wgsl_with_overrides(std::string_view source, std::span<const GpuShaderConstant> constants) {
  OverriddenWgsl out{std::string(source), {}};
  // Each constant works on the text left by the one before it, so several false overrides can be
  // stripped in turn.
  for (const GpuShaderConstant& c : constants) {
    const std::string key(c.key);
    const std::string declaration = "override " + key + ": bool";
    const std::string begin = "// when " + key + ": begin";
    const std::string end = "// when " + key + ": end";
    bool stripped = false;
    // Only a zero value can become `const ... = false`; any other value stays an override and is
    // passed at pipeline creation.
    if (c.value == 0.0 && !key.empty()) {
      // One pass over the lines: keep those outside the marked regions and
      // turn the declaration into a constant; give up on unpaired marks.
      std::string text;
      text.reserve(out.text.size());
      bool inside = false;
      bool paired = true;
      bool declared = false;
      // The views below point into `out.text`, so the result is gathered in a separate string and
      // moved in after the loop.
      std::string_view rest = out.text;
      while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        // The line keeps its newline, so copied lines retain their own line ends and a last line
        // without one works as well.
        const std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
        rest.remove_prefix(line.size());
        std::string_view body = line;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
        const std::size_t first = body.find_first_not_of(" \t");
        const std::string_view trimmed = first == std::string_view::npos ? std::string_view{} : body.substr(first);
        // The mark must be the whole line apart from leading blanks and the line end. A second
        // begin inside an open region counts as unpaired.
        if (trimmed == begin) {
          if (inside) paired = false;
          inside = true;
          continue;
        }
        if (trimmed == end) {
          if (!inside) paired = false;
          inside = false;
          continue;
        }
        if (inside) continue;
        // The character after `bool` must end the type name, so a longer identifier with the same
        // beginning does not match.
        if (trimmed.starts_with(declaration) && trimmed.size() > declaration.size() &&
            (trimmed[declaration.size()] == ' ' || trimmed[declaration.size()] == ';' ||
             trimmed[declaration.size()] == '=')) {
          // Keeps the indentation and line end but drops the old initializer: `override
          // EMULATED_FMA: bool = true;` becomes `const EMULATED_FMA: bool = false;`.
          text.append(body.substr(0, first));
          text += "const " + key + ": bool = false;";
          text.append(line.substr(body.size()));
          declared = true;
          continue;
        }
        text.append(line);
      }
      // A region still open at the end, unpaired marks or no declaration outside the regions
      // discards the rewrite, and the constant then goes the ordinary way.
      if (paired && !inside && declared) {
        out.text = std::move(text);
        stripped = true;
      }
    }
    // A stripped constant must leave the list: its override no longer exists, and WebGPU refuses a
    // pipeline constant whose key names no override.
    if (!stripped) out.constants.push_back(c);
  }
  return out;
}

CoreResult<GpuPipelineRef> compile_shader_variant(const device::GpuDevice& gpu, const GpuShaderVariant& variant) {
  const device::WebGpuProcs& p = *gpu.procs;
  const wgpu::StringView label = wgpu::StringView::of(variant.variant_name);

  // The shader module, under a validation scope.
  wgpu::ShaderSourceWGSL source;
  source.chain.s_type = wgpu::stype::ShaderSourceWGSL;
  // Must outlive the module creation, because `source.code` is a view into its text.
  const OverriddenWgsl overridden = wgsl_with_overrides(variant.wgsl_source, variant.constants);
  source.code = wgpu::StringView::of(overridden.text);
  wgpu::LabelledDescriptor module_desc{&source.chain, label};
  // The scope catches a validation error here; uncaught, it would reach the device's error
  // callback, and one such fault stops GPU work for the rest of the process. Each push needs its
  // pop before the function can return.
  p.device_push_error_scope(gpu.device, wgpu::error_filter::Validation);
  device::ShaderModuleHandle module(p.device_create_shader_module(gpu.device, &module_desc));
  if (auto error = pop_error_scope(gpu)) {
    device::gpu_log(LogLevel::Debug, "[GPU] shader module validation failed: " + variant_text(variant) + ": " + *error);
    return std::unexpected(no_validated_pipeline(variant.variant_name));
  }

  // The bindings, from the text.
  const WgslBindingScan scan = scan_wgsl_bindings(variant.wgsl_source);
  if (scan.binding_count < 2 || scan.binding_count > 5) {
    device::gpu_log(LogLevel::Debug, "[GPU] shader rejected: " + variant_text(variant) +
                                         ": bindings=" + std::to_string(scan.binding_count));
    return std::unexpected(no_validated_pipeline(variant.variant_name));
  }
  const std::vector<wgpu::BindGroupLayoutEntry> entries = layout_entries(scan);
  wgpu::BindGroupLayoutDescriptor layout_desc{nullptr, label, entries.size(), entries.data()};
  device::BindGroupLayoutHandle group_layout(p.device_create_bind_group_layout(gpu.device, &layout_desc));
  const wgpu::BindGroupLayout layouts[1] = {group_layout.get()};
  wgpu::PipelineLayoutDescriptor pipeline_layout_desc{nullptr, label, 1, layouts, 0};
  device::PipelineLayoutHandle pipeline_layout(p.device_create_pipeline_layout(gpu.device, &pipeline_layout_desc));

  // The pipeline, under a validation scope.
  wgpu::ComputePipelineDescriptor pipeline_desc;
  pipeline_desc.label = label;
  pipeline_desc.layout = pipeline_layout.get();
  pipeline_desc.compute.module = module.get();
  pipeline_desc.compute.entry_point = wgpu::StringView::of("main");
  // The entries hold views of the keys, so both this vector and `overridden` must live until the
  // pipeline is created.
  std::vector<wgpu::ConstantEntry> constants(overridden.constants.size());
  for (std::size_t i = 0; i < constants.size(); ++i) {
    constants[i].key = wgpu::StringView::of(overridden.constants[i].key);
    constants[i].value = overridden.constants[i].value;
  }
  pipeline_desc.compute.constant_count = constants.size();
  pipeline_desc.compute.constants = constants.empty() ? nullptr : constants.data();
  p.device_push_error_scope(gpu.device, wgpu::error_filter::Validation);
  device::ComputePipelineHandle pipeline(p.device_create_compute_pipeline(gpu.device, &pipeline_desc));
  if (auto error = pop_error_scope(gpu)) {
    device::gpu_log(LogLevel::Debug, "[GPU] shader validation failed: " + variant_text(variant) + ": " + *error);
    return std::unexpected(no_validated_pipeline(variant.variant_name));
  }

  auto entry = std::make_shared<GpuPipelineEntry>();
  entry->variant_name = std::string(variant.variant_name);
  // Built from the constants asked for, not from those left after stripping, so that it equals the
  // key pipeline_cache_get_or_compile looks up.
  entry->cache_key = entry->variant_name + override_values_text(variant.constants);
  entry->shader_file = std::string(variant.shader_file);
  entry->pipeline = std::move(pipeline);
  entry->bind_group_layout = std::move(group_layout);
  entry->binding_count = static_cast<std::uint32_t>(scan.binding_count);
  entry->binding1_writable = scan.binding1_writable;
  entry->binding0_writable = scan.binding0_writable;
  entry->is_alpha_composite = variant.variant_name == op_kind_name(ImageOpKind::AlphaComposite);
  return GpuPipelineRef(std::move(entry));
}

GpuShaderVariant with_device_fma(const GpuShaderVariant& variant, bool fma_fused) {
  // Static because the returned variant holds a span into these arrays after the function returns.
  static constexpr GpuShaderConstant DEVICE_FMA[] = {{"EMULATED_FMA", 0.0}};
  static constexpr GpuShaderConstant EMULATED_FMA[] = {{"EMULATED_FMA", 1.0}};
  // A variant that brings its own constants is left alone, even if it declares the fma override.
  if (!variant.constants.empty() || variant.wgsl_source.find(FMA_DECLARATION) == std::string_view::npos) {
    return variant;
  }
  GpuShaderVariant out = variant;
  out.constants = fma_fused ? std::span<const GpuShaderConstant>(DEVICE_FMA) : std::span<const GpuShaderConstant>(EMULATED_FMA);
  return out;
}

CoreResult<GpuPipelineRef> pipeline_cache_get_or_compile(GpuContext& ctx, const GpuShaderVariant& asked) {
  // Done before the key is formed, so the fma choice is part of the cache key, as in
  // "<name>[EMULATED_FMA=0]" on a device that fuses.
  const GpuShaderVariant variant = with_device_fma(asked, ctx.fma_fused);
  return device::run_on_gpu_thread([&]() -> CoreResult<GpuPipelineRef> {
    GpuPipelineCache& cache = ctx.pipeline_cache;
    // Held from the lookup to the insertion, so two callers cannot both miss and compile the same
    // key.
    auto guard = cache.lock.lock();
    if (guard.poisoned()) return std::unexpected(CoreError::InternalError("GPU pipeline-cache lock is poisoned"));
    const std::string key = std::string(variant.variant_name) + override_values_text(variant.constants);
    // The caller gets a shared reference, so its pipeline outlives a later emptying of the cache.
    if (auto hit = cache.entries.find(key); hit != cache.entries.end()) return hit->second;
    device::gpu_log(LogLevel::Debug, "[GPU] compiling shader on first use: " + key);
    auto compiled = compile_shader_variant(ctx.gpu, variant);
    // Nothing is stored on failure, so the next request for this variant compiles it again.
    if (!compiled) return compiled;
    device::gpu_log(LogLevel::Debug, "[GPU] compiled shader on first use: " + key + " (" +
                                         std::to_string((*compiled)->binding_count) + " bindings)");
    cache.entries.emplace((*compiled)->cache_key, *compiled);
    return compiled;
  });
}

}  // namespace mavrel::compute::pool_gpu
