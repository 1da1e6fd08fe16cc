// The compute layer's device: loading Vulkan, choosing and opening the device, buffers,
// pipelines and submission.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "nn/gpu_internal.hpp"

namespace qrv::nn::gpu {
namespace {

const char* const kLoaderName = "libvulkan.so.1";
const char* const kValidationLayer = "VK_LAYER_KHRONOS_validation";

// Test hooks.
std::atomic<int> g_fail_countdown{0};
// The result submit_and_wait takes in place of the queue's answer when g_fail_countdown stands at
// 1.
std::atomic<int> g_fail_code{0};
// Zero means no override. open_device reads it once, so a change reaches only devices opened
// later.
std::atomic<std::uint64_t> g_binding_range{0};
std::atomic<bool> g_validation{false};
// Raised before anything is loaded, so attempts that fail count as well.
std::atomic<std::uint64_t> g_open_count{0};
// Never make a Vulkan call while holding this: on_message may run inside that call and locks it
// too, and a std::mutex locked twice by one thread deadlocks.
std::mutex g_hook_mutex;
std::string g_loader_name;  // under g_hook_mutex
std::vector<std::string> g_messages;  // under g_hook_mutex

// Codes not listed share the text "VkResult"; check_vk prints the number beside it, so -13 from
// vkCreateFence reads "vkCreateFence failed (VkResult -13)".
const char* result_name(VkResult r) {
    // Vulkan's enum: a driver may report a value newer than these headers, so the rest share the default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wswitch-enum"
    switch (r) {
        case VK_NOT_READY: return "VK_NOT_READY";
        case VK_TIMEOUT: return "VK_TIMEOUT";
        case VK_INCOMPLETE: return "VK_INCOMPLETE";
        case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
        case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
        case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
        case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
        case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
        case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
        case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
        case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
        case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
        case VK_ERROR_OUT_OF_POOL_MEMORY: return "VK_ERROR_OUT_OF_POOL_MEMORY";
        default: return "VkResult";
    }
#pragma GCC diagnostic pop
}

// Called by the validation layer from inside whichever Vulkan call caused the message, on that
// call's thread. The messenger subscribes to warnings and errors only, so anything below error is
// labelled a warning.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    const char* level = severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT ? "error" : "warning";
    std::lock_guard lock(g_hook_mutex);
    g_messages.push_back(fmt::format("{}: {}", level, data && data->pMessage ? data->pMessage : ""));
    // VK_FALSE lets the call that caused the message go on; VK_TRUE would make the layer abort it.
    return VK_FALSE;
}

// Describes the messenger for both of its uses in open_instance: chained to the instance's
// creation and passed to vkCreateDebugUtilsMessengerEXT.
VkDebugUtilsMessengerCreateInfoEXT messenger_info() {
    VkDebugUtilsMessengerCreateInfoEXT m{};
    m.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    m.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    m.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                    VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    m.pfnUserCallback = on_message;
    return m;
}

DeviceType device_type(VkPhysicalDeviceType t) {
    // Vulkan's enum: a driver may report a value newer than these headers, so the rest share the default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wswitch-enum"
    switch (t) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceType::Discrete;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceType::Integrated;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceType::Virtual;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceType::Cpu;
        default: return DeviceType::Other;
    }
#pragma GCC diagnostic pop
}

// Looks a function up through the loader. While d.instance is still null only global functions
// such as vkCreateInstance can be found; the rest need the instance. With `required` false a
// missing function leaves a null pointer, which the caller must test before use.
template <class F>
void load_instance_fn(Device& d, F& f, const char* name, bool required = true) {
    f = reinterpret_cast<F>(d.vk.vkGetInstanceProcAddr(d.instance, name));
    if (!f && required) throw Failure(fmt::format("Vulkan function {} missing", name));
}
// Pointers from vkGetDeviceProcAddr belong to this one device, so they are kept in the Device and
// must not be used with another. vkCreateDevice has to have succeeded first.
template <class F>
void load_device_fn(Device& d, F& f, const char* name) {
    f = reinterpret_cast<F>(d.vk.vkGetDeviceProcAddr(d.device, name));
    if (!f) throw Failure(fmt::format("Vulkan device function {} missing", name));
}

// Works up from a single symbol: dlsym finds vkGetInstanceProcAddr, that finds vkCreateInstance,
// and the new instance gives access to the remaining instance functions. No step can move ahead of
// the one before it.
void open_instance(Device& d) {
    std::string name;
    {
        std::lock_guard lock(g_hook_mutex);
        // Copied under the lock, which is released before the library is opened and Vulkan is
        // called.
        name = g_loader_name.empty() ? kLoaderName : g_loader_name;
    }
    // Opening the loader at run time turns a machine without Vulkan into a Failure here, which
    // open_checked reports as no usable adapter.
    d.library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!d.library) throw Failure(fmt::format("cannot load {}", name));
    d.vk.vkGetInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(d.library, "vkGetInstanceProcAddr"));
    if (!d.vk.vkGetInstanceProcAddr) throw Failure("vkGetInstanceProcAddr missing");
    load_instance_fn(d, d.vk.vkCreateInstance, "vkCreateInstance");

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "quorvia";
    app.pEngineName = "quorvia";
    // The version the program uses, not a promise about the devices: a listed device may support
    // less, so open_device checks its version again.
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ci.pApplicationInfo = &app;
    const bool validate = g_validation.load();
    VkDebugUtilsMessengerCreateInfoEXT mi = messenger_info();
    const char* layers[] = {kValidationLayer};
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME};
    // Besides the API rules, the layer checks the barriers between the operations' reads and writes.
    const VkValidationFeatureEnableEXT checks[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
    VkValidationFeaturesEXT features{};
    features.sType = VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT;
    features.enabledValidationFeatureCount = 1;
    features.pEnabledValidationFeatures = checks;
    if (validate) {
        ci.enabledLayerCount = 1;
        ci.ppEnabledLayerNames = layers;
        ci.enabledExtensionCount = 2;
        ci.ppEnabledExtensionNames = extensions;
        mi.pNext = &features;
        // The chain runs from ci to mi to features. Having mi here lets on_message receive
        // messages from vkCreateInstance itself, before the messenger object below can exist.
        ci.pNext = &mi;
    }
    check_vk(d.vk.vkCreateInstance(&ci, nullptr, &d.instance), "vkCreateInstance");

// gpu_vkfuncs.inc lists the Vulkan functions by kind, and these macros say what each kind does on
// this pass. Device functions expand to nothing here because there is no device yet; open_device
// includes the list again to load them. A function added to the list is thus loaded without
// further code.
#define QRV_VK_GLOBAL(fn)
#define QRV_VK_INSTANCE(fn) load_instance_fn(d, d.vk.fn, #fn);
#define QRV_VK_OPTIONAL(fn) load_instance_fn(d, d.vk.fn, #fn, false);
#define QRV_VK_DEVICE(fn)
#include "nn/gpu_vkfuncs.inc"
#undef QRV_VK_GLOBAL
#undef QRV_VK_INSTANCE
#undef QRV_VK_OPTIONAL
#undef QRV_VK_DEVICE
    if (validate) {
        // An optional function that was not found has left its pointer null without an error, so
        // it is tested here, where it is needed.
        if (!d.vk.vkCreateDebugUtilsMessengerEXT) throw Failure("debug messenger missing");
        check_vk(d.vk.vkCreateDebugUtilsMessengerEXT(d.instance, &mi, nullptr, &d.messenger),
                 "vkCreateDebugUtilsMessengerEXT");
    }
}

// Enumerates in two calls, first the count and then the handles, and takes the index choose_device
// picks. `types` is filled in the order of `all`, so the index fits both.
void pick_physical(Device& d) {
    std::uint32_t n = 0;
    check_vk(d.vk.vkEnumeratePhysicalDevices(d.instance, &n, nullptr), "vkEnumeratePhysicalDevices");
    std::vector<VkPhysicalDevice> all(n);
    // If a device appears between the two calls, the driver answers VK_INCOMPLETE and check_vk
    // throws; if one disappears, n shrinks and the resize below drops the empty tail.
    if (n) check_vk(d.vk.vkEnumeratePhysicalDevices(d.instance, &n, all.data()), "vkEnumeratePhysicalDevices");
    all.resize(n);
    std::vector<DeviceType> types;
    for (auto p : all) {
        VkPhysicalDeviceProperties props{};
        d.vk.vkGetPhysicalDeviceProperties(p, &props);
        types.push_back(device_type(props.deviceType));
    }
    auto chosen = choose_device(types);
    if (!chosen) throw Failure("no Vulkan physical device");
    d.physical = all[*chosen];
}

// Checks the device's limits, creates it with one compute queue, loads its functions and then
// builds the objects that submissions reuse: command buffer, fence, layouts and descriptor pool.
// The limits come first so that an unfit device is refused with a clear text before anything is
// created on it.
void open_device(Device& d) {
    VkPhysicalDeviceMaintenance3Properties m3{};
    m3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
    VkPhysicalDeviceProperties2 props2{};
    props2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    // Chaining m3 makes the one query below also fill in maxMemoryAllocationSize, which the plain
    // properties lack.
    props2.pNext = &m3;
    d.vk.vkGetPhysicalDeviceProperties2(d.physical, &props2);
    const auto& props = props2.properties;
    if (props.apiVersion < VK_API_VERSION_1_2) throw Failure("the device lacks Vulkan 1.2");
    const auto& limits = props.limits;
    d.info.name = props.deviceName;
    d.info.type = device_type(props.deviceType);
    d.info.max_storage_range = limits.maxStorageBufferRange;
    d.max_allocation = m3.maxMemoryAllocationSize;
    d.max_groups_x = limits.maxComputeWorkGroupCount[0];
    // Every shader shares one descriptor layout and one push-constant size, so a single check here
    // covers them all. Raising kBindings, kRanges, kPushBytes or kGroupSize also raises what a
    // device must offer.
    if (limits.maxPerStageDescriptorStorageBuffers < kBindings * kRanges ||
        limits.maxDescriptorSetStorageBuffers < kBindings * kRanges || limits.maxPushConstantsSize < kPushBytes ||
        limits.maxComputeWorkGroupInvocations < kGroupSize || limits.maxComputeWorkGroupSize[0] < kGroupSize)
        throw Failure("the device's limits are too small for the compute shaders");

    // The bytes of one bound range: a power of two within the device's limit (or the tests').
    std::uint64_t range = std::bit_floor(std::uint64_t{limits.maxStorageBufferRange});
    // The tests can only shrink the range: 1000 becomes 512, and 100 is first raised to 256. Small
    // ranges let small buffers span several of them.
    if (std::uint64_t t = g_binding_range.load())
        range = std::min(range, std::bit_floor(std::max<std::uint64_t>(t, 256)));
    // run binds ranges at multiples of `range`, and Vulkan wants those offsets aligned. Both
    // numbers are powers of two, so a range no smaller than the alignment is a multiple of it.
    if (range < std::max<std::uint64_t>(256, limits.minStorageBufferOffsetAlignment))
        throw Failure("the device's storage-buffer range is too small");
    d.info.binding_range = range;
    // The base-2 logarithm of the floats in one range: 134217728 bytes hold 33554432 floats, so
    // the shift is 25 and float 33554432 is the first of range 1.
    d.range_shift = static_cast<std::uint32_t>(std::countr_zero(range / sizeof(float)));

    std::uint32_t nq = 0;
    d.vk.vkGetPhysicalDeviceQueueFamilyProperties(d.physical, &nq, nullptr);
    std::vector<VkQueueFamilyProperties> families(nq);
    d.vk.vkGetPhysicalDeviceQueueFamilyProperties(d.physical, &nq, families.data());
    bool found = false;
    // Takes the first family that can compute, even if it also does graphics. The command pool
    // below must use the same family as the queue.
    for (std::uint32_t i = 0; i < nq && !found; ++i) {
        if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
            d.queue_family = i;
            found = true;
        }
    }
    if (!found) throw Failure("the device has no compute queue");
    d.vk.vkGetPhysicalDeviceMemoryProperties(d.physical, &d.memory);

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qi.queueFamilyIndex = d.queue_family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    VkDeviceCreateInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    // No optional features or device extensions are enabled; a shader that needs one requires it
    // to be requested here.
    check_vk(d.vk.vkCreateDevice(d.physical, &di, nullptr, &d.device), "vkCreateDevice");

#define QRV_VK_GLOBAL(fn)
#define QRV_VK_INSTANCE(fn)
#define QRV_VK_OPTIONAL(fn)
#define QRV_VK_DEVICE(fn) load_device_fn(d, d.vk.fn, #fn);
#include "nn/gpu_vkfuncs.inc"
#undef QRV_VK_GLOBAL
#undef QRV_VK_INSTANCE
#undef QRV_VK_OPTIONAL
#undef QRV_VK_DEVICE
    d.vk.vkGetDeviceQueue(d.device, d.queue_family, 0, &d.queue);

    VkCommandPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Without this flag begin() could not reset the command buffer by itself.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = d.queue_family;
    check_vk(d.vk.vkCreateCommandPool(d.device, &pi, nullptr, &d.command_pool), "vkCreateCommandPool");
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = d.command_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    // One command buffer and one fence are enough because submit_and_wait returns only after the
    // GPU is done with them.
    ai.commandBufferCount = 1;
    check_vk(d.vk.vkAllocateCommandBuffers(d.device, &ai, &d.command), "vkAllocateCommandBuffers");
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    check_vk(d.vk.vkCreateFence(d.device, &fi, nullptr, &d.fence), "vkCreateFence");

    // One descriptor set layout for every shader: binding b·kRanges + r is range r of buffer b.
    VkDescriptorSetLayoutBinding bindings[kBindings * kRanges]{};
    for (std::uint32_t b = 0; b < kBindings * kRanges; ++b) {
        bindings[b].binding = b;
        bindings[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        bindings[b].descriptorCount = 1;
        bindings[b].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = kBindings * kRanges;
    li.pBindings = bindings;
    check_vk(d.vk.vkCreateDescriptorSetLayout(d.device, &li, nullptr, &d.set_layout), "vkCreateDescriptorSetLayout");
    VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, kPushBytes};
    VkPipelineLayoutCreateInfo pli{};
    pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &d.set_layout;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &push;
    check_vk(d.vk.vkCreatePipelineLayout(d.device, &pli, nullptr, &d.pipeline_layout), "vkCreatePipelineLayout");

    // Sets for the dispatches of one submission; the pool is reset after each.
    constexpr std::uint32_t kSets = 64;
    // Each set takes all kBindings * kRanges descriptors, however few buffers its shader uses. One
    // call of run allocates a set per dispatch, so kSets is the number of dispatches it can count
    // on.
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kSets * kBindings * kRanges};
    VkDescriptorPoolCreateInfo dpi{};
    dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    dpi.maxSets = kSets;
    dpi.poolSizeCount = 1;
    dpi.pPoolSizes = &size;
    check_vk(d.vk.vkCreateDescriptorPool(d.device, &dpi, nullptr, &d.descriptor_pool), "vkCreateDescriptorPool");
}

}  // namespace

// Anything but VK_SUCCESS throws, including positive statuses such as VK_INCOMPLETE and
// VK_TIMEOUT. The code travels in the Failure next to the text.
void check_vk(VkResult r, const char* what) {
    if (r != VK_SUCCESS) throw Failure(fmt::format("{} failed ({} {})", what, result_name(r), static_cast<int>(r)), r);
}

// Throws a Failure, not the kernels' broken_invariant, so `guarded` reports it as a failure of the
// GPU layer.
void broken(const std::string& what) { throw Failure(fmt::format("broken invariant of the GPU code: {}", what)); }

// The kind outranks the position, and among equals the first wins: for Integrated, Cpu, Discrete,
// Discrete the answer is 2. An empty list gives nullopt.
std::optional<std::size_t> choose_device(std::span<const DeviceType> types) {
    for (DeviceType want :
         {DeviceType::Discrete, DeviceType::Integrated, DeviceType::Virtual, DeviceType::Cpu, DeviceType::Other}) {
        for (std::size_t i = 0; i < types.size(); ++i)
            if (types[i] == want) return i;
    }
    return std::nullopt;
}

// The three steps build on each other through the Device. It is shared because each Buffer keeps a
// reference, so the device is destroyed only after its last buffer.
std::shared_ptr<Device> open_default() {
    g_open_count.fetch_add(1);
    auto d = std::make_shared<Device>();
    open_instance(*d);
    pick_physical(*d);
    open_device(*d);
    return d;
}

const DeviceInfo& info(const Device& device) { return device.info; }

// Destroys in reverse order of dependence: the device's objects, the device, the messenger, the
// instance. Waiting for idle comes first because objects still in use by the GPU must not be
// destroyed. The command buffer and the descriptor sets go with their pools.
Device::~Device() {
    if (device) {
        vk.vkDeviceWaitIdle(device);
        for (VkPipeline p : pipelines)
            if (p) vk.vkDestroyPipeline(device, p, nullptr);
        if (descriptor_pool) vk.vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
        if (pipeline_layout) vk.vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
        if (set_layout) vk.vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
        if (fence) vk.vkDestroyFence(device, fence, nullptr);
        if (command_pool) vk.vkDestroyCommandPool(device, command_pool, nullptr);
        vk.vkDestroyDevice(device, nullptr);
    }
    if (instance) {
        if (messenger) vk.vkDestroyDebugUtilsMessengerEXT(instance, messenger, nullptr);
        vk.vkDestroyInstance(instance, nullptr);
    }
    // The loader stays loaded: unloading and reloading it per device gains nothing.
}

// The first memory type that is set in the `allowed` bit mask and has all the wanted properties;
// the largest 32-bit value means none. With `want` 0 any allowed type matches: for the mask 0b110
// that is type 1.
std::uint32_t Device::memory_type(std::uint32_t allowed, VkMemoryPropertyFlags want) const {
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i)
        if ((allowed & (1u << i)) && (memory.memoryTypes[i].propertyFlags & want) == want) return i;
    return std::numeric_limits<std::uint32_t>::max();
}

// Builds a shader's pipeline on first use and keeps it until the device is destroyed. `p` refers
// to the cache slot, so creation writes straight into it. The slots have no lock of their own; run
// calls this while holding the device's mutex.
VkPipeline Device::pipeline(Shader s) {
    VkPipeline& p = pipelines[static_cast<int>(s)];
    if (p) return p;
    auto code = spirv(s);
    VkShaderModuleCreateInfo mi{};
    mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    mi.codeSize = code.size_bytes();
    mi.pCode = code.data();
    VkShaderModule module = VK_NULL_HANDLE;
    check_vk(vk.vkCreateShaderModule(device, &mi, nullptr, &module), "vkCreateShaderModule");
    VkComputePipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = module;
    ci.stage.pName = "main";
    ci.layout = pipeline_layout;
    VkResult r = vk.vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &ci, nullptr, &p);
    // The module is needed only during creation. Destroying it before the result is checked keeps
    // a failure from leaking it.
    vk.vkDestroyShaderModule(device, module, nullptr);
    check_vk(r, "vkCreateComputePipelines");
    return p;
}

void Device::begin() {
    // Loss is permanent: once submit_and_wait has seen it, every later submission fails here, and
    // the caller has to open a new device.
    if (lost) throw Failure("the GPU device was lost", VK_ERROR_DEVICE_LOST);
    // Also discards a recording that an exception in run left unfinished.
    check_vk(vk.vkResetCommandBuffer(command, 0), "vkResetCommandBuffer");
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check_vk(vk.vkBeginCommandBuffer(command, &bi), "vkBeginCommandBuffer");
    // Reaches back to earlier submissions on the same queue, so their writes are visible to the
    // first command recorded here.
    barrier();
}

// Covers all memory rather than named buffers, so callers need not track which dispatch reads
// what. The price is that commands on either side never overlap. Host reads are included for
// results read through mapped memory.
void Device::barrier() {
    VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                       VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
    vk.vkCmdPipelineBarrier(command, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                            VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr, 0,
                            nullptr);
}

// Ends the recording, submits it and blocks until the GPU has finished. Callers hold the device's
// mutex from begin() on, as run does.
void Device::submit_and_wait() {
    check_vk(vk.vkEndCommandBuffer(command), "vkEndCommandBuffer");
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &command;
    VkResult r = VK_SUCCESS;
    // The test hook stands in for the queue's answer; the work is then not submitted at all.
    if (g_fail_countdown.load() > 0 && g_fail_countdown.fetch_sub(1) == 1)
        r = static_cast<VkResult>(g_fail_code.load());
    else
        r = vk.vkQueueSubmit(queue, 1, &si, fence);
    // Only a submission that was accepted will signal the fence; waiting after a refused one,
    // without a time limit, would hang. The fence is reset even when the wait fails, and the
    // wait's error takes precedence over the reset's.
    if (r == VK_SUCCESS) {
        r = vk.vkWaitForFences(device, 1, &fence, VK_TRUE, std::numeric_limits<std::uint64_t>::max());
        VkResult reset = vk.vkResetFences(device, 1, &fence);
        if (r == VK_SUCCESS) r = reset;
    }
    // Comes after the wait because sets still in use must not be reset, and runs on failure too,
    // so the next submission starts with a full pool.
    vk.vkResetDescriptorPool(device, descriptor_pool, 0);
    if (r == VK_ERROR_DEVICE_LOST) lost = true;
    // The name in the text also stands for errors of the wait and of the fence reset.
    check_vk(r, "vkQueueSubmit");
}

// A staging buffer lies in memory the CPU can see, stays mapped and serves copies only; any other
// is a storage buffer for shaders, in device memory where possible.
Buffer::Buffer(std::shared_ptr<Device> dev, std::uint64_t size, bool staging) : device(std::move(dev)), bytes(size) {
    Device& d = *device;
    if (bytes == 0) broken("an empty GPU buffer");
    // A max_allocation of zero means no known limit. The code is the one a driver gives for
    // exhausted device memory, so both cases look alike to a handler.
    if (d.max_allocation && bytes > d.max_allocation)
        throw Failure(fmt::format("a GPU buffer of {} bytes exceeds the device's allocation limit", bytes),
                      VK_ERROR_OUT_OF_DEVICE_MEMORY);
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = bytes;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
               (staging ? 0 : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    check_vk(d.vk.vkCreateBuffer(d.device, &bi, nullptr, &buffer), "vkCreateBuffer");
    // The destructor does not run for an object whose constructor throws, so the handles made so
    // far are released by hand.
    try {
        VkMemoryRequirements req{};
        d.vk.vkGetBufferMemoryRequirements(d.device, buffer, &req);
        std::uint32_t type = staging ? d.memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                                             VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)
                                     : d.memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        // Any allowed type will do for a shader's buffer, only slower. Staging has no such
        // fallback, since its memory must be mappable.
        if (!staging && type == std::numeric_limits<std::uint32_t>::max()) type = d.memory_type(req.memoryTypeBits, 0);
        if (type == std::numeric_limits<std::uint32_t>::max()) throw Failure("no suitable GPU memory type");
        VkMemoryAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = type;
        check_vk(d.vk.vkAllocateMemory(d.device, &ai, nullptr, &memory), "vkAllocateMemory");
        check_vk(d.vk.vkBindBufferMemory(d.device, buffer, memory, 0), "vkBindBufferMemory");
        // Mapped last, so the handler below has no mapping to undo. Coherent memory needs no
        // explicit flushing.
        if (staging) check_vk(d.vk.vkMapMemory(d.device, memory, 0, VK_WHOLE_SIZE, 0, &mapped), "vkMapMemory");
    } catch (...) {
        if (memory) d.vk.vkFreeMemory(d.device, memory, nullptr);
        d.vk.vkDestroyBuffer(d.device, buffer, nullptr);
        throw;
    }
}

// The `device` member is released only after this body, so the Device still exists for these
// calls.
Buffer::~Buffer() {
    Device& d = *device;
    if (mapped) d.vk.vkUnmapMemory(d.device, memory);
    d.vk.vkDestroyBuffer(d.device, buffer, nullptr);
    d.vk.vkFreeMemory(d.device, memory, nullptr);
}

// Records all dispatches into one command buffer, with a barrier between neighbours so that each
// sees its predecessor's results, then submits once and waits. The lock spans the whole call
// because the command buffer, fence and descriptor pool are shared. The buffers are plain pointers
// and must stay alive until it returns.
void run(Device& d, std::span<const Dispatch> dispatches) {
    std::lock_guard lock(d.mutex);
    d.begin();
    const std::uint64_t range = d.info.binding_range;
    for (std::size_t k = 0; k < dispatches.size(); ++k) {
        const Dispatch& w = dispatches[k];
        // The extra word is push[0], which run fills with the range shift; a shader's own words
        // start at index 1.
        if (w.buffers.size() > kBindings || w.push.size() + 1 > kPushBytes / 4)
            broken("too many bindings or push words");
        VkPipeline pipeline = d.pipeline(w.shader);
        VkDescriptorSetAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = d.descriptor_pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &d.set_layout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        check_vk(d.vk.vkAllocateDescriptorSets(d.device, &ai, &set), "vkAllocateDescriptorSets");
        // Each binding covers its buffer in consecutive ranges; ranges past the end repeat the
        // first one (they are never read). An unused binding repeats the first buffer.
        VkDescriptorBufferInfo infos[kBindings][kRanges];
        VkWriteDescriptorSet writes[kBindings * kRanges]{};
        const Buffer* first = nullptr;
        for (const Buffer* b : w.buffers)
            if (b && !first) first = b;
        if (!first) broken("a dispatch without buffers");
        for (std::uint32_t b = 0; b < kBindings; ++b) {
            const Buffer* buf = b < w.buffers.size() && w.buffers[b] ? w.buffers[b] : first;
            // The second condition keeps the count of floats within 32 bits.
            if (buf->bytes > range * kRanges || buf->bytes / sizeof(float) > 0xFFFFFFFFu)
                throw Failure(fmt::format("a GPU tensor of {} bytes exceeds {} bound ranges of {} bytes", buf->bytes,
                                          kRanges, range),
                              VK_ERROR_OUT_OF_DEVICE_MEMORY);
            for (std::uint32_t r = 0; r < kRanges; ++r) {
                // With ranges of 256 bytes, a buffer of 600 bytes is bound as 0 to 256, 256 to 512
                // and 512 to 600; the next offset, 768, lies past the end and falls back to 0.
                std::uint64_t offset = std::uint64_t{r} * range;
                if (offset >= buf->bytes) offset = 0;
                infos[b][r] = {buf->buffer, offset, std::min(range, buf->bytes - offset)};
                VkWriteDescriptorSet& wr = writes[b * kRanges + r];
                wr.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
                wr.dstSet = set;
                wr.dstBinding = b * kRanges + r;
                wr.descriptorCount = 1;
                wr.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
                wr.pBufferInfo = &infos[b][r];
            }
        }
        d.vk.vkUpdateDescriptorSets(d.device, kBindings * kRanges, writes, 0, nullptr);

        // Starts as zeros and is pushed in full, so words a shader does not get from `w.push` are
        // zero rather than left over from the previous dispatch.
        std::uint32_t push[kPushBytes / 4] = {};
        push[0] = d.range_shift;
        std::copy(w.push.begin(), w.push.end(), push + 1);
        d.vk.vkCmdBindPipeline(d.command, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        d.vk.vkCmdBindDescriptorSets(d.command, VK_PIPELINE_BIND_POINT_COMPUTE, d.pipeline_layout, 0, 1, &set, 0,
                                     nullptr);
        d.vk.vkCmdPushConstants(d.command, d.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, kPushBytes, push);
        // Groups laid out in x, then y; the shaders number invocations (y·countX + x)·256 + local.
        const std::uint64_t groups = (w.invocations + kGroupSize - 1) / kGroupSize;
        // 20000000 invocations make 78125 groups; with at most 65535 in x that becomes 65535 by 2,
        // more than asked for, so a shader has to ignore indices past its count. Zero invocations
        // still run one group.
        const std::uint64_t gx = std::max<std::uint64_t>(1, std::min<std::uint64_t>(groups, d.max_groups_x));
        const std::uint64_t gy = std::max<std::uint64_t>(1, (groups + gx - 1) / gx);
        // 65535 groups per axis is what every Vulkan device must support.
        if (gy > 65535) broken("a dispatch too large for one submission");
        d.vk.vkCmdDispatch(d.command, static_cast<std::uint32_t>(gx), static_cast<std::uint32_t>(gy), 1);
        // The last dispatch needs none, as begin() opens the next submission with one.
        if (k + 1 < dispatches.size()) d.barrier();
    }
    d.submit_and_wait();
}

namespace testing {

// An `nth` of 1 fails the next submission on any device, 3 lets two pass first, and 0 disarms the
// hook. The code is stored before the countdown, so a submission that finds the hook armed also
// finds its code.
void fail_submission(int nth, int code) {
    g_fail_code.store(code);
    g_fail_countdown.store(nth);
}

// Applies to devices opened afterwards; an empty name brings back kLoaderName.
void set_loader_name(const std::string& name) {
    std::lock_guard lock(g_hook_mutex);
    g_loader_name = name;
}

void set_binding_range(std::uint64_t bytes) { g_binding_range.store(bytes); }

void set_validation(bool on) { g_validation.store(on); }

// Hands over the messages and leaves the list empty, so each is returned once.
std::vector<std::string> take_validation_messages() {
    std::lock_guard lock(g_hook_mutex);
    return std::exchange(g_messages, {});
}

std::uint64_t open_count() { return g_open_count.load(); }

}  // namespace testing

}  // namespace qrv::nn::gpu
