/*
 * Draws ImGui draw lists into GLFW windows with Vulkan, with one device shared by a swapchain per
 * window. VkGui::open picks the device; attach gives a window its surface, and the first attach
 * fixes the swapchain format, render pass and pipeline that later windows must match.
 * VkTarget::draw waits for that window's previous frame, acquires an image, records, submits,
 * optionally reads the picture back, and presents. Texture ids are pointers to Texture records
 * whose descriptor sets are bound while recording. Inner failures travel as VkFailure up to the
 * public methods. Targets point into VkGui's state, so they must be destroyed before it.
 */
#include "app/platform/vk_gui.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#define GLFW_INCLUDE_NONE
#include <vulkan/vulkan.h>  // before GLFW (a block of its own): declares its Vulkan entry points

#include <GLFW/glfw3.h>

namespace qrv::app::platform {

namespace {

// The included file has to supply the whole initializer, since only the array's head and the
// closing semicolon stand here. The words are 32-bit because Vulkan takes SPIR-V as 32-bit words,
// and the array's length gives shader() its code size.
const std::uint32_t kVertexShader[] =
#include <gui.vert.spv.inc>  // generated at build time
    ;
const std::uint32_t kFragmentShader[] =
#include <gui.frag.spv.inc>  // generated at build time
    ;

// A failure inside the renderer; turned into an error at its interface.
struct VkFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Anything but VK_SUCCESS throws, including Vulkan's positive codes such as VK_INCOMPLETE or
// VK_SUBOPTIMAL_KHR. Callers that can live with such a code must test for it before calling this,
// as VkTarget::State::draw does after acquiring and presenting.
void check(VkResult r, const char* what) {
    if (r != VK_SUCCESS) throw VkFailure(fmt::format("{} failed (VkResult {})", what, static_cast<int>(r)));
}

// Table of Vulkan entry points looked up at run time, so nothing here links against the Vulkan
// loader directly. The list in vk_funcs.inc is expanded three times with different macros: here
// into null members, then twice in open_device to fill the instance functions and the device
// functions. A new Vulkan call needs an entry in that list under the right one of the two macros.
struct Functions {
    // Kept out of the list because it must be looked up before an instance exists, while the
    // listed functions are looked up from the instance or the device.
    PFN_vkCreateInstance vkCreateInstance = nullptr;
#define QRV_VKG_INSTANCE(name) PFN_##name name = nullptr;
#define QRV_VKG_DEVICE(name) PFN_##name name = nullptr;
#include "app/platform/vk_funcs.inc"
#undef QRV_VKG_INSTANCE
#undef QRV_VKG_DEVICE
};

// Swapchain images are drawn in this format when the surface offers it (the GUI's colours are
// written as they are, as the OpenGL window does).
constexpr VkFormat kPreferredFormats[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};

// A buffer with its own memory, mapped from make_buffer until free_buffer. It has no destructor:
// the owner must call free_buffer, and copying the struct copies the handles, not the memory.
// `size` is the size asked for, and 0 in a fresh one makes ensure() allocate on first use.
struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    void* mapped = nullptr;
};

// A sampled RGBA image together with the descriptor set that binds it. Its address is the
// ImTextureID handed to ImGui, so a record must stay at one address for its whole life; it is
// therefore allocated on the heap and released through free_texture.
struct Texture {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // The pool `set` came from; Vulkan needs the same pool again to free the set.
    VkDescriptorPool pool = VK_NULL_HANDLE;
    int width = 0;
    int height = 0;
};

}  // namespace

// Everything the windows share: device, queue, command pool, sampler, pipeline and textures. Each
// VkTarget::State holds a raw pointer to it. Handles start null and are tested before they are
// destroyed, so an object that was never created is skipped.
struct VkGui::State {
    Functions vk;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    // Copied once in open_device and not changed afterwards; memory_type searches the memory
    // properties without asking the driver again.
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory{};
    std::uint32_t family = 0;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    // One command buffer and one fence serve every texture upload. run_once waits for its
    // submission before it returns, so two uploads must not overlap.
    VkCommandBuffer upload_cmd = VK_NULL_HANDLE;
    VkFence upload_fence = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    // Grows by one pool of 256 sets when the existing ones cannot supply a set; pools are kept
    // until destroy(), even when their sets have all been freed.
    std::vector<VkDescriptorPool> set_pools;
    // The render pass and pipeline of the swapchain format (made with the first window).
    VkFormat format = VK_FORMAT_UNDEFINED;
    // Null until the first attach; attach uses that to decide whether the format is still open or
    // already fixed for all windows.
    VkRenderPass render_pass = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // A plain pointer to one member of `textures`, which does the owning. It is the stand-by
    // texture for draw commands with a null texture id.
    Texture* font = nullptr;
    // Every texture alive; those still alive when the renderer ends are freed with it.
    std::unordered_set<Texture*> textures;

    ~State() { destroy(); }

    // Frees children before parents: textures while their descriptor pools still exist, the
    // pipeline objects next, then the device and last the instance. Both handles are nulled, so a
    // second call does nothing.
    void destroy() {
        if (device) {
            // The device must be idle first, because free_texture itself does not wait. Each call
            // also removes its texture from the set, which is what ends the loop.
            vk.vkDeviceWaitIdle(device);
            while (!textures.empty()) free_texture(*textures.begin());
            font = nullptr;
            if (pipeline) vk.vkDestroyPipeline(device, pipeline, nullptr);
            if (render_pass) vk.vkDestroyRenderPass(device, render_pass, nullptr);
            for (VkDescriptorPool p : set_pools) vk.vkDestroyDescriptorPool(device, p, nullptr);
            if (pipeline_layout) vk.vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
            if (set_layout) vk.vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
            if (sampler) vk.vkDestroySampler(device, sampler, nullptr);
            if (upload_fence) vk.vkDestroyFence(device, upload_fence, nullptr);
            // Destroying the pool also frees upload_cmd, so that command buffer needs no call of
            // its own.
            if (pool) vk.vkDestroyCommandPool(device, pool, nullptr);
            vk.vkDestroyDevice(device, nullptr);
            device = VK_NULL_HANDLE;
        }
        if (instance) vk.vkDestroyInstance(instance, nullptr);
        instance = VK_NULL_HANDLE;
    }

    // Returns the first memory type that is allowed by `bits` and has at least the wanted
    // properties. With bits 0b0110, type 0 is skipped whatever its flags are, and type 1 is taken
    // if it has them, otherwise type 2. Vulkan orders types so that the first match is a sensible
    // choice.
    std::uint32_t memory_type(std::uint32_t bits, VkMemoryPropertyFlags want) const {
        for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i)
            if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & want) == want) return i;
        throw VkFailure("no suitable Vulkan memory type");
    }

    // Makes a buffer the CPU writes or reads directly. The memory is host coherent, so no flush or
    // invalidate calls are needed around the copies, and it stays mapped so that each frame can
    // copy straight through `mapped`. `size` must be greater than zero, as Vulkan demands.
    Buffer make_buffer(VkDeviceSize size, VkBufferUsageFlags usage) {
        Buffer b;
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = size;
        bi.usage = usage;
        bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        check(vk.vkCreateBuffer(device, &bi, nullptr, &b.buffer), "vkCreateBuffer");
        VkMemoryRequirements req;
        vk.vkGetBufferMemoryRequirements(device, b.buffer, &req);
        VkMemoryAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        // The driver may need more than `size` for alignment, so the allocation follows its
        // requirement while b.size keeps the requested figure.
        ai.allocationSize = req.size;
        ai.memoryTypeIndex =
            memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        if (VkResult r = vk.vkAllocateMemory(device, &ai, nullptr, &b.memory); r != VK_SUCCESS) {
            // The buffer is still held only by the local `b`, so it is destroyed here before
            // check() throws.
            vk.vkDestroyBuffer(device, b.buffer, nullptr);
            check(r, "vkAllocateMemory");
        }
        vk.vkBindBufferMemory(device, b.buffer, b.memory, 0);
        check(vk.vkMapMemory(device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped), "vkMapMemory");
        b.size = size;
        return b;
    }

    // Accepts an empty buffer and leaves an empty one behind, so repeated calls are harmless. The
    // GPU must have finished with the buffer: there is no wait in here.
    void free_buffer(Buffer& b) {
        if (b.memory) {
            vk.vkUnmapMemory(device, b.memory);
            vk.vkFreeMemory(device, b.memory, nullptr);
        }
        if (b.buffer) vk.vkDestroyBuffer(device, b.buffer, nullptr);
        b = Buffer{};
    }

    // Records and runs one command buffer on the queue, waiting for it.
    template <class F>
    void run_once(F&& record) {
        // Resetting is allowed because the pool is created with the reset flag and the previous
        // run was waited for.
        vk.vkResetCommandBuffer(upload_cmd, 0);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        check(vk.vkBeginCommandBuffer(upload_cmd, &bi), "vkBeginCommandBuffer");
        record(upload_cmd);
        check(vk.vkEndCommandBuffer(upload_cmd), "vkEndCommandBuffer");
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &upload_cmd;
        // The fence is still signalled from the run before; without the reset the wait below would
        // return at once, and the caller would free its staging buffer while the copy was running.
        vk.vkResetFences(device, 1, &upload_fence);
        check(vk.vkQueueSubmit(queue, 1, &si, upload_fence), "vkQueueSubmit");
        check(vk.vkWaitForFences(device, 1, &upload_fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
    }

    // Copies RGBA rows into a texture (the device idle: no frame in flight reads it meanwhile).
    void upload(Texture& t, std::span<const std::uint8_t> rgba) {
        // Four bytes a pixel, widened before multiplying so that large sizes do not overflow int.
        // A 2 by 2 texture needs 16 bytes; if the caller passes 12, none of them is copied and the
        // texture becomes all zero, that is transparent black.
        const VkDeviceSize bytes = static_cast<VkDeviceSize>(t.width) * static_cast<VkDeviceSize>(t.height) * 4;
        Buffer staging = make_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
        if (rgba.size() >= bytes)
            std::memcpy(staging.mapped, rgba.data(), bytes);
        else
            std::memset(staging.mapped, 0, bytes);
        // Textures are shared by all windows, so waiting for one window's fence would not do; the
        // whole device is drained before the image is overwritten.
        vk.vkDeviceWaitIdle(device);
        try {
            run_once([&](VkCommandBuffer cmd) {
                VkImageMemoryBarrier b{};
                b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
                b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                b.image = t.image;
                b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
                // An undefined old layout lets the driver drop the former pixels. That suits both
                // a new image and an update, since the copy below replaces the full extent.
                b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
                b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
                b.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
                b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
                vk.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                                        0, nullptr, 0, nullptr, 1, &b);
                VkBufferImageCopy region{};
                region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                region.imageExtent = {static_cast<std::uint32_t>(t.width), static_cast<std::uint32_t>(t.height), 1};
                vk.vkCmdCopyBufferToImage(cmd, staging.buffer, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                          &region);
                // The second barrier moves the image to the layout that its descriptor set names,
                // and makes the copied pixels visible to fragment shaders.
                b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
                b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
                b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
                b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
                vk.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0,
                                        0, nullptr, 0, nullptr, 1, &b);
            });
        } catch (...) {
            // The staging buffer has no destructor, so the failing path frees it by hand before
            // passing the exception on.
            free_buffer(staging);
            throw;
        }
        free_buffer(staging);
    }

    // Takes a set from the first pool that can supply one and reports that pool through `from`.
    // Any allocation failure just moves on to the next pool. With 256 textures alive the first
    // pool is used up, and the next texture brings a second pool into being.
    VkDescriptorSet allocate_set(VkDescriptorPool& from) {
        VkDescriptorSetAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &set_layout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        for (VkDescriptorPool p : set_pools) {
            ai.descriptorPool = p;
            if (vk.vkAllocateDescriptorSets(device, &ai, &set) == VK_SUCCESS) {
                from = p;
                return set;
            }
        }
        // Every pool is full: one more.
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 256};
        VkDescriptorPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        // Without this flag sets could not be returned one at a time, which free_texture does.
        pi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        pi.maxSets = 256;
        pi.poolSizeCount = 1;
        pi.pPoolSizes = &size;
        VkDescriptorPool p = VK_NULL_HANDLE;
        check(vk.vkCreateDescriptorPool(device, &pi, nullptr, &p), "vkCreateDescriptorPool");
        // Stored before the allocation is tried, so that destroy() releases the pool even if the
        // allocation fails.
        set_pools.push_back(p);
        ai.descriptorPool = p;
        check(vk.vkAllocateDescriptorSets(device, &ai, &set), "vkAllocateDescriptorSets");
        from = p;
        return set;
    }

    // Builds image, memory, view and descriptor set, then uploads the pixels. The caller gets a
    // plain pointer, but the record is also listed in `textures`, so destroy() frees it if nobody
    // else does. Sizes below 1 are raised to 1, because Vulkan refuses empty images: 0 by 5
    // becomes 1 by 5 and then needs 20 bytes of pixels.
    Texture* make_texture(int width, int height, std::span<const std::uint8_t> rgba) {
        auto t = std::make_unique<Texture>();
        t->width = std::max(1, width);
        t->height = std::max(1, height);
        try {
            VkImageCreateInfo ii{};
            ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
            ii.imageType = VK_IMAGE_TYPE_2D;
            ii.format = VK_FORMAT_R8G8B8A8_UNORM;
            ii.extent = {static_cast<std::uint32_t>(t->width), static_cast<std::uint32_t>(t->height), 1};
            ii.mipLevels = 1;
            ii.arrayLayers = 1;
            ii.samples = VK_SAMPLE_COUNT_1_BIT;
            ii.tiling = VK_IMAGE_TILING_OPTIMAL;
            // Sampled for drawing and a transfer target for upload(), which is also how later
            // updates reach the image.
            ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
            ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
            ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            check(vk.vkCreateImage(device, &ii, nullptr, &t->image), "vkCreateImage");
            VkMemoryRequirements req;
            vk.vkGetImageMemoryRequirements(device, t->image, &req);
            VkMemoryAllocateInfo ai{};
            ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
            ai.allocationSize = req.size;
            ai.memoryTypeIndex = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
            check(vk.vkAllocateMemory(device, &ai, nullptr, &t->memory), "vkAllocateMemory");
            vk.vkBindImageMemory(device, t->image, t->memory, 0);
            VkImageViewCreateInfo vi{};
            vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            vi.image = t->image;
            vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
            vi.format = VK_FORMAT_R8G8B8A8_UNORM;
            vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            check(vk.vkCreateImageView(device, &vi, nullptr, &t->view), "vkCreateImageView");
            // Passing t->pool lets allocate_set record the owning pool in the texture itself.
            t->set = allocate_set(t->pool);
            // The layout named here has to match the one upload() leaves the image in.
            VkDescriptorImageInfo di{sampler, t->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
            VkWriteDescriptorSet w{};
            w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w.dstSet = t->set;
            w.descriptorCount = 1;
            w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            w.pImageInfo = &di;
            vk.vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);
            textures.insert(t.get());
            upload(*t, rgba);
        } catch (...) {
            // free_texture tests each handle, so a texture that failed halfway is released as far
            // as it got. Erasing it from the set is harmless if it was not yet listed.
            free_texture(t.release());
            throw;
        }
        return t.release();
    }

    // Releases the texture at once, without waiting for the GPU. Callers must make the device idle
    // first if a submitted frame could still sample it, as destroy(), upload_fonts() and the
    // public free_texture do. Null is ignored.
    void free_texture(Texture* t) {
        if (!t) return;
        textures.erase(t);
        if (t->set) vk.vkFreeDescriptorSets(device, t->pool, 1, &t->set);
        if (t->view) vk.vkDestroyImageView(device, t->view, nullptr);
        if (t->image) vk.vkDestroyImage(device, t->image, nullptr);
        if (t->memory) vk.vkFreeMemory(device, t->memory, nullptr);
        delete t;
    }

    VkShaderModule shader(std::span<const std::uint32_t> words) {
        VkShaderModuleCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        // Vulkan wants the size in bytes although the code pointer is to 32-bit words, hence
        // size_bytes and not size.
        ci.codeSize = words.size_bytes();
        ci.pCode = words.data();
        VkShaderModule m = VK_NULL_HANDLE;
        check(vk.vkCreateShaderModule(device, &ci, nullptr, &m), "vkCreateShaderModule");
        return m;
    }

    // The render pass and pipeline for swapchains of `fmt`.
    void make_pipeline(VkFormat fmt) {
        VkAttachmentDescription colour{};
        colour.format = fmt;
        colour.samples = VK_SAMPLE_COUNT_1_BIT;
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        // The image is cleared on load, so its old contents and layout do not matter. The final
        // layout is the one presentation needs, and it is also where the read-back barrier in
        // draw() starts from.
        colour.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        colour.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription sub{};
        sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        sub.colorAttachmentCount = 1;
        sub.pColorAttachments = &ref;
        // Ties the pass to the stage at which draw() waits for the acquired image. Without it the
        // layout change at the start of the pass could run before the presentation engine has
        // released the image.
        VkSubpassDependency dep{};
        dep.srcSubpass = VK_SUBPASS_EXTERNAL;
        dep.dstSubpass = 0;
        dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        dep.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        dep.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        VkRenderPassCreateInfo rp{};
        rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        rp.attachmentCount = 1;
        rp.pAttachments = &colour;
        rp.subpassCount = 1;
        rp.pSubpasses = &sub;
        rp.dependencyCount = 1;
        rp.pDependencies = &dep;
        check(vk.vkCreateRenderPass(device, &rp, nullptr, &render_pass), "vkCreateRenderPass");

        VkShaderModule vert = shader(kVertexShader);
        VkShaderModule frag = VK_NULL_HANDLE;
        try {
            frag = shader(kFragmentShader);
        } catch (...) {
            // Shader modules are plain handles, so the vertex module has to be destroyed here if
            // the fragment module cannot be made.
            vk.vkDestroyShaderModule(device, vert, nullptr);
            throw;
        }
        VkPipelineShaderStageCreateInfo stages[2]{};
        stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        stages[0].module = vert;
        stages[0].pName = "main";
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = frag;
        stages[1].pName = "main";
        VkVertexInputBindingDescription binding{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
        // Locations 0, 1 and 2 are position, texture coordinate and colour of ImDrawVert. The
        // packed colour is read as four normalised bytes, so a byte of 255 reaches the shader as
        // 1.0. The offsets come from the struct itself and follow a changed ImDrawVert layout.
        VkVertexInputAttributeDescription attrs[3] = {
            {0, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<std::uint32_t>(offsetof(ImDrawVert, pos))},
            {1, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<std::uint32_t>(offsetof(ImDrawVert, uv))},
            {2, 0, VK_FORMAT_R8G8B8A8_UNORM, static_cast<std::uint32_t>(offsetof(ImDrawVert, col))}};
        VkPipelineVertexInputStateCreateInfo input{};
        input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        input.vertexBindingDescriptionCount = 1;
        input.pVertexBindingDescriptions = &binding;
        input.vertexAttributeDescriptionCount = 3;
        input.pVertexAttributeDescriptions = attrs;
        VkPipelineInputAssemblyStateCreateInfo assembly{};
        assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkPipelineViewportStateCreateInfo viewport{};
        viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
        // Only the counts are given; the rectangles are dynamic state set while recording. A
        // resized window therefore needs a new swapchain but no new pipeline.
        viewport.viewportCount = 1;
        viewport.scissorCount = 1;
        VkPipelineRasterizationStateCreateInfo raster{};
        raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        raster.polygonMode = VK_POLYGON_MODE_FILL;
        // No culling, so triangles are drawn whichever way round their corners run.
        raster.cullMode = VK_CULL_MODE_NONE;
        raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
        raster.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo ms{};
        ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        // The blending of the OpenGL window: colour over, alpha accumulated.
        VkPipelineColorBlendAttachmentState blend{};
        blend.blendEnable = VK_TRUE;
        blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        blend.colorBlendOp = VK_BLEND_OP_ADD;
        blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        blend.alphaBlendOp = VK_BLEND_OP_ADD;
        blend.colorWriteMask =
            VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
        VkPipelineColorBlendStateCreateInfo cb{};
        cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        cb.attachmentCount = 1;
        cb.pAttachments = &blend;
        VkPipelineDepthStencilStateCreateInfo depth{};
        depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
        const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
        VkPipelineDynamicStateCreateInfo dynamic{};
        dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        dynamic.dynamicStateCount = 2;
        dynamic.pDynamicStates = dynamic_states;
        VkGraphicsPipelineCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        pi.stageCount = 2;
        pi.pStages = stages;
        pi.pVertexInputState = &input;
        pi.pInputAssemblyState = &assembly;
        pi.pViewportState = &viewport;
        pi.pRasterizationState = &raster;
        pi.pMultisampleState = &ms;
        pi.pDepthStencilState = &depth;
        pi.pColorBlendState = &cb;
        pi.pDynamicState = &dynamic;
        pi.layout = pipeline_layout;
        pi.renderPass = render_pass;
        const VkResult r = vk.vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pi, nullptr, &pipeline);
        // Modules are needed only while the pipeline is created. They go before the result is
        // checked, so a failure does not leave them behind.
        vk.vkDestroyShaderModule(device, vert, nullptr);
        vk.vkDestroyShaderModule(device, frag, nullptr);
        check(r, "vkCreateGraphicsPipelines");
        format = fmt;
    }
};

// One window's surface, swapchain and frame objects. A single command buffer, fence and set of
// buffers serve all its swapchain images, so at most one frame per window is in flight; draw()
// waits for it before touching any of them.
struct VkTarget::State {
    VkGui::State* gui = nullptr;
    GLFWwindow* window = nullptr;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkExtent2D extent{0, 0};
    bool copy_source = false;  // the swapchain images can be read back
    // FIFO unless attach finds a mode that does not wait for the display.
    VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
    // The images belong to the swapchain and are not destroyed here; the views and framebuffers,
    // one of each per image and in the same order, are.
    std::vector<VkImage> images;
    std::vector<VkImageView> views;
    std::vector<VkFramebuffer> framebuffers;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence done = VK_NULL_HANDLE;
    VkSemaphore acquired = VK_NULL_HANDLE;
    VkSemaphore rendered = VK_NULL_HANDLE;
    // True from a successful submit until something has waited for it. It tells draw() whether
    // `done` is going to be signalled at all.
    bool in_flight = false;
    Buffer vertices, indices, readback;
    bool stale = true;  // the swapchain is to be made (again)
    bool lost = false;  // the last picture was not presented

    const Functions& vk() const { return gui->vk; }

    // Also cleans up a target that attach gave up on halfway, as each handle is tested. The
    // surface goes last, after the swapchain made from it, and it needs the shared instance, so
    // the VkGui must still be alive.
    ~State() {
        if (!gui || !gui->device) return;
        auto& f = gui->vk;
        f.vkDeviceWaitIdle(gui->device);
        drop_swapchain();
        if (swapchain) f.vkDestroySwapchainKHR(gui->device, swapchain, nullptr);
        gui->free_buffer(vertices);
        gui->free_buffer(indices);
        gui->free_buffer(readback);
        if (acquired) f.vkDestroySemaphore(gui->device, acquired, nullptr);
        if (rendered) f.vkDestroySemaphore(gui->device, rendered, nullptr);
        if (done) f.vkDestroyFence(gui->device, done, nullptr);
        if (cmd) f.vkFreeCommandBuffers(gui->device, gui->pool, 1, &cmd);
        if (surface) f.vkDestroySurfaceKHR(gui->instance, surface, nullptr);
    }

    // Drops what was derived from the swapchain images but leaves the swapchain handle, because
    // make_swapchain still has to pass it on as the old one. The device must be idle.
    void drop_swapchain() {
        auto& f = gui->vk;
        for (VkFramebuffer fb : framebuffers) f.vkDestroyFramebuffer(gui->device, fb, nullptr);
        for (VkImageView v : views) f.vkDestroyImageView(gui->device, v, nullptr);
        framebuffers.clear();
        views.clear();
        images.clear();
    }

    // (Re)makes the swapchain at the window's framebuffer size; false while it has no area.
    bool make_swapchain() {
        // Creating the swapchain uses the shared format and render pass, so make_pipeline must
        // have run before. A false return leaves the old swapchain and its views untouched.
        auto& f = gui->vk;
        int fw = 0, fh = 0;
        glfwGetFramebufferSize(window, &fw, &fh);
        if (fw <= 0 || fh <= 0) return false;
        VkSurfaceCapabilitiesKHR caps;
        check(f.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(gui->physical, surface, &caps),
              "vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
        VkExtent2D ext = caps.currentExtent;
        // This special width means that the surface takes its size from the swapchain. The
        // framebuffer size is then used, held within the surface's limits: 5000 pixels with a
        // maximum of 4096 gives 4096.
        if (ext.width == 0xFFFFFFFFu) {
            ext.width =
                std::clamp(static_cast<std::uint32_t>(fw), caps.minImageExtent.width, caps.maxImageExtent.width);
            ext.height =
                std::clamp(static_cast<std::uint32_t>(fh), caps.minImageExtent.height, caps.maxImageExtent.height);
        }
        if (ext.width == 0 || ext.height == 0) return false;
        f.vkDeviceWaitIdle(gui->device);
        // The idle wait above also covered this window's last frame, so its fence need not be
        // waited for again.
        in_flight = false;
        drop_swapchain();
        // At least two images, or more if the surface insists, and then no more than its maximum,
        // where 0 means no limit. A minimum of 3 without a limit gives 3; a minimum and maximum of
        // 1 give 1.
        std::uint32_t count = std::max(2u, caps.minImageCount);
        if (caps.maxImageCount > 0) count = std::min(count, caps.maxImageCount);
        // Reading back is optional for a surface. Asking for the usage where it is unsupported
        // would be invalid, so the answer is kept and draw() leaves the screenshot alone when it
        // is false.
        copy_source = (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
        VkSwapchainCreateInfoKHR ci{};
        ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
        ci.surface = surface;
        ci.minImageCount = count;
        ci.imageFormat = gui->format;
        ci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
        ci.imageExtent = ext;
        ci.imageArrayLayers = 1;
        ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | (copy_source ? VK_IMAGE_USAGE_TRANSFER_SRC_BIT : 0);
        ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        ci.preTransform = (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR)
                              ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
                              : caps.currentTransform;
        ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
        // Takes the first mode the surface supports, opaque before the others, so that the alpha
        // in the drawn picture preferably does not let the desktop show through.
        for (VkCompositeAlphaFlagBitsKHR a :
             {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR,
              VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR, VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR})
            if (caps.supportedCompositeAlpha & a) {
                ci.compositeAlpha = a;
                break;
            }
        ci.presentMode = mode;
        ci.clipped = VK_TRUE;
        // Handing over the old swapchain retires it even if the creation fails. It is therefore
        // destroyed in both cases, and the member is nulled before the result is checked.
        ci.oldSwapchain = swapchain;
        VkSwapchainKHR fresh = VK_NULL_HANDLE;
        const VkResult r = f.vkCreateSwapchainKHR(gui->device, &ci, nullptr, &fresh);
        if (swapchain) f.vkDestroySwapchainKHR(gui->device, swapchain, nullptr);
        swapchain = VK_NULL_HANDLE;
        check(r, "vkCreateSwapchainKHR");
        swapchain = fresh;
        extent = ext;
        std::uint32_t n = 0;
        check(f.vkGetSwapchainImagesKHR(gui->device, swapchain, &n, nullptr), "vkGetSwapchainImagesKHR");
        // Vulkan picks the number of images and may return more than the minimum asked for, so
        // everything per image is sized from this count.
        images.resize(n);
        check(f.vkGetSwapchainImagesKHR(gui->device, swapchain, &n, images.data()), "vkGetSwapchainImagesKHR");
        images.resize(n);
        for (VkImage img : images) {
            VkImageViewCreateInfo vi{};
            vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            vi.image = img;
            vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
            vi.format = gui->format;
            vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            VkImageView v = VK_NULL_HANDLE;
            check(f.vkCreateImageView(gui->device, &vi, nullptr, &v), "vkCreateImageView");
            // Stored as soon as it exists, so drop_swapchain can free it if a later step in this
            // loop throws.
            views.push_back(v);
            VkFramebufferCreateInfo fi{};
            fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
            fi.renderPass = gui->render_pass;
            fi.attachmentCount = 1;
            fi.pAttachments = &v;
            fi.width = ext.width;
            fi.height = ext.height;
            fi.layers = 1;
            VkFramebuffer fb = VK_NULL_HANDLE;
            check(f.vkCreateFramebuffer(gui->device, &fi, nullptr, &fb), "vkCreateFramebuffer");
            framebuffers.push_back(fb);
        }
        stale = false;
        return true;
    }

    // Grows a buffer but does not shrink it or keep its contents. Half as much again is added,
    // with a floor of 64 KiB, to avoid a new allocation for each slightly larger frame: 1,000
    // bytes gives 65,536 and 100,000 gives 150,000. The old buffer is freed at once, which is
    // allowed because draw() has already waited for the window's last frame.
    void ensure(Buffer& b, VkDeviceSize size, VkBufferUsageFlags usage) {
        if (b.size >= size) return;
        gui->free_buffer(b);
        b = gui->make_buffer(std::max<VkDeviceSize>(size + size / 2, VkDeviceSize{64} * 1024), usage);
    }

    // The draw lists into the vertex and index buffers and their commands into `cmd`.
    void record_gui(const ImDrawData* data) {
        auto& f = gui->vk;
        VkViewport vp{0.0f, 0.0f, static_cast<float>(extent.width), static_cast<float>(extent.height), 0.0f, 1.0f};
        f.vkCmdSetViewport(cmd, 0, 1, &vp);
        // With nothing to draw the frame is just the clear colour. The size test also keeps the
        // divisions by DisplaySize below from dividing by zero.
        if (!data || data->TotalVtxCount <= 0 || data->DisplaySize.x <= 0.0f || data->DisplaySize.y <= 0.0f) return;
        ensure(vertices, static_cast<VkDeviceSize>(data->TotalVtxCount) * sizeof(ImDrawVert),
               VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
        // At least one index, because an empty buffer would have no handle to bind.
        ensure(indices, static_cast<VkDeviceSize>(std::max(1, data->TotalIdxCount)) * sizeof(ImDrawIdx),
               VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
        auto* vtx = static_cast<ImDrawVert*>(vertices.mapped);
        auto* idx = static_cast<ImDrawIdx*>(indices.mapped);
        // All lists are packed one after another into the two buffers. The drawing loop below must
        // walk them in the same order, since it finds each list again by adding up sizes.
        for (int n = 0; n < data->CmdListsCount; ++n) {
            const ImDrawList* list = data->CmdLists[n];
            std::memcpy(vtx, list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
            std::memcpy(idx, list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
            vtx += list->VtxBuffer.Size;
            idx += list->IdxBuffer.Size;
        }
        f.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, gui->pipeline);
        const VkDeviceSize zero = 0;
        f.vkCmdBindVertexBuffers(cmd, 0, 1, &vertices.buffer, &zero);
        f.vkCmdBindIndexBuffer(cmd, indices.buffer, 0,
                               sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
        // Points to clip space; framebuffer pixels per point for the clip rectangles.
        const float map[4] = {2.0f / data->DisplaySize.x, 2.0f / data->DisplaySize.y,
                              -1.0f - data->DisplayPos.x * 2.0f / data->DisplaySize.x,
                              -1.0f - data->DisplayPos.y * 2.0f / data->DisplaySize.y};
        // With a display 800 points wide starting at 100, the scale is 0.0025 and the shift -1.25,
        // so point 100 lands on -1 and point 900 on 1. The four floats fill exactly the push
        // constant range declared in open_device.
        f.vkCmdPushConstants(cmd, gui->pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(map), map);
        const ImVec2 off = data->DisplayPos;
        const ImVec2 sc = data->FramebufferScale;
        const float fb_w = static_cast<float>(extent.width), fb_h = static_cast<float>(extent.height);
        // Remembers the last set bound, so that a run of commands with the same texture binds it
        // once.
        VkDescriptorSet bound = VK_NULL_HANDLE;
        std::int32_t vtx_base = 0;
        std::uint32_t idx_base = 0;
        for (int n = 0; n < data->CmdListsCount; ++n) {
            const ImDrawList* list = data->CmdLists[n];
            for (const ImDrawCmd& c : list->CmdBuffer) {
                if (c.UserCallback) {
                    // ImDrawCallback_ResetRenderState has nothing to reset here; other callbacks are the caller's.
                    if (c.UserCallback != ImDrawCallback_ResetRenderState) c.UserCallback(list, &c);
                    continue;
                }
                // Clip rectangles are in display points and become framebuffer pixels here. They
                // are cut to the framebuffer because Vulkan forbids negative scissor offsets, and
                // a rectangle with nothing left is skipped.
                const float x0 = std::max(0.0f, (c.ClipRect.x - off.x) * sc.x);
                const float y0 = std::max(0.0f, (c.ClipRect.y - off.y) * sc.y);
                const float x1 = std::min(fb_w, (c.ClipRect.z - off.x) * sc.x);
                const float y1 = std::min(fb_h, (c.ClipRect.w - off.y) * sc.y);
                if (x1 <= x0 || y1 <= y0 || c.ElemCount == 0) continue;
                // The size is counted from the truncated corner, not from the exact one. For x
                // from 15.75 to 30.375 the offset is 15 and the width 15.375, cut to 15, so pixels
                // 15 to 29 are drawn; subtracting 15.75 would give 14 and lose the last column.
                VkRect2D scissor{{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0)},
                                 {static_cast<std::uint32_t>(x1 - static_cast<float>(static_cast<std::int32_t>(x0))),
                                  static_cast<std::uint32_t>(y1 - static_cast<float>(static_cast<std::int32_t>(y0)))}};
                f.vkCmdSetScissor(cmd, 0, 1, &scissor);
                const auto* tex = reinterpret_cast<const Texture*>(c.TextureId);
                // A null id falls back to the font texture, which is what create_texture relies on
                // when it fails. Without a font the command is left out. The id is followed as a
                // pointer without a lookup, so a texture must not be freed between building the
                // draw data and this call.
                const VkDescriptorSet set = tex ? tex->set : (gui->font ? gui->font->set : VK_NULL_HANDLE);
                if (!set) continue;
                if (set != bound) {
                    f.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, gui->pipeline_layout, 0, 1, &set, 0,
                                              nullptr);
                    bound = set;
                }
                // IdxOffset and VtxOffset count within one list, so the totals of the lists before
                // it are added. If the first list has 100 vertices and 150 indices, a command of
                // the second list with zero offsets starts at index 150 and adds 100 to each
                // index.
                f.vkCmdDrawIndexed(cmd, c.ElemCount, 1, idx_base + c.IdxOffset,
                                   vtx_base + static_cast<std::int32_t>(c.VtxOffset), 0);
            }
            vtx_base += list->VtxBuffer.Size;
            idx_base += static_cast<std::uint32_t>(list->IdxBuffer.Size);
        }
    }

    // One frame from wait to present. The wait comes first because the command buffer, semaphores
    // and mapped buffers are all reused. `shot` may be null; it is filled before the picture is
    // presented.
    void draw(const ImDrawData* data, const ImVec4& clear, Screenshot* shot) {
        auto& f = gui->vk;
        if (in_flight) {
            check(f.vkWaitForFences(gui->device, 1, &done, VK_TRUE, UINT64_MAX), "vkWaitForFences");
            in_flight = false;
        }
        // A window without area, such as a minimised one, has nothing to present and does not
        // count as lost. From here on, every early return or exception leaves `lost` set.
        lost = false;
        int fw = 0, fh = 0;
        glfwGetFramebufferSize(window, &fw, &fh);
        if (fw <= 0 || fh <= 0) return;
        lost = true;  // until the present succeeds
        // Not every platform reports a resize through the acquire or present result, so the sizes
        // are compared as well.
        if (static_cast<std::uint32_t>(fw) != extent.width || static_cast<std::uint32_t>(fh) != extent.height)
            stale = true;
        if (stale && !make_swapchain()) return;
        std::uint32_t image = 0;
        VkResult r = f.vkAcquireNextImageKHR(gui->device, swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &image);
        // No image was acquired and the semaphore was not signalled, so the same semaphore can be
        // used for a second try with the new swapchain.
        if (r == VK_ERROR_OUT_OF_DATE_KHR) {
            if (!make_swapchain()) return;
            r = f.vkAcquireNextImageKHR(gui->device, swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &image);
        }
        // Here an image was acquired and the semaphore will be signalled, so the frame has to be
        // carried through; rebuilding now would leave both pending.
        if (r == VK_SUBOPTIMAL_KHR) {
            stale = true;  // drawn this time, made anew next time
        } else {
            check(r, "vkAcquireNextImageKHR");
        }
        const bool read = shot != nullptr && copy_source;
        if (read)
            ensure(readback, static_cast<VkDeviceSize>(extent.width) * extent.height * 4,
                   VK_BUFFER_USAGE_TRANSFER_DST_BIT);

        f.vkResetCommandBuffer(cmd, 0);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        check(f.vkBeginCommandBuffer(cmd, &bi), "vkBeginCommandBuffer");
        VkClearValue cv{};
        cv.color = {{clear.x, clear.y, clear.z, clear.w}};
        VkRenderPassBeginInfo rp{};
        rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        rp.renderPass = gui->render_pass;
        rp.framebuffer = framebuffers[image];
        rp.renderArea.extent = extent;
        rp.clearValueCount = 1;
        rp.pClearValues = &cv;
        f.vkCmdBeginRenderPass(cmd, &rp, VK_SUBPASS_CONTENTS_INLINE);
        record_gui(data);
        f.vkCmdEndRenderPass(cmd);
        if (read) {
            // The drawn image into the read-back buffer, then back to presentation.
            VkImageMemoryBarrier b{};
            b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = images[image];
            b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            // The render pass has already moved the image to the presentation layout, so the copy
            // must take it out of that layout and put it back afterwards.
            b.oldLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
            b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
            b.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
            b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
            f.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                   0, 0, nullptr, 0, nullptr, 1, &b);
            VkBufferImageCopy region{};
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.imageExtent = {extent.width, extent.height, 1};
            f.vkCmdCopyImageToBuffer(cmd, images[image], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1,
                                     &region);
            b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
            b.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
            b.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
            b.dstAccessMask = 0;
            // Makes the copied bytes visible to CPU reads once the fence is signalled. Coherent
            // memory spares the invalidate call but does not replace this barrier.
            VkBufferMemoryBarrier host{};
            host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
            host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
            host.srcQueueFamilyIndex = host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            host.buffer = readback.buffer;
            host.size = VK_WHOLE_SIZE;
            f.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                   VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                                   &host, 1, &b);
        }
        check(f.vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
        // Only writing colour has to wait for the acquired image; vertex work may start earlier.
        // The stage matches the source stage of the render pass dependency.
        const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.waitSemaphoreCount = 1;
        si.pWaitSemaphores = &acquired;
        si.pWaitDstStageMask = &wait_stage;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cmd;
        si.signalSemaphoreCount = 1;
        si.pSignalSemaphores = &rendered;
        // Reset right before the submit, with in_flight set only after it succeeded. A failure on
        // the way therefore cannot make a later draw wait for a fence that no work will signal.
        f.vkResetFences(gui->device, 1, &done);
        check(f.vkQueueSubmit(gui->queue, 1, &si, done), "vkQueueSubmit");
        in_flight = true;
        if (read) {
            // A screenshot frame waits for the GPU here, since the buffer holds the picture only
            // once the copy has finished.
            check(f.vkWaitForFences(gui->device, 1, &done, VK_TRUE, UINT64_MAX), "vkWaitForFences");
            in_flight = false;
            shot->width = static_cast<int>(extent.width);
            shot->height = static_cast<int>(extent.height);
            const std::size_t n = static_cast<std::size_t>(extent.width) * extent.height;
            shot->rgba.resize(n * 4);
            const auto* src = static_cast<const std::uint8_t*>(readback.mapped);
            // The screenshot is always RGBA, so red and blue change places for a BGRA swapchain:
            // bytes 10, 20, 30, 40 become 30, 20, 10, 255. Alpha is forced to opaque, because what
            // blending leaves there says nothing about the picture on the screen.
            const bool bgra = gui->format == VK_FORMAT_B8G8R8A8_UNORM;
            for (std::size_t i = 0; i < n; ++i) {
                shot->rgba[4 * i + 0] = src[4 * i + (bgra ? 2 : 0)];
                shot->rgba[4 * i + 1] = src[4 * i + 1];
                shot->rgba[4 * i + 2] = src[4 * i + (bgra ? 0 : 2)];
                shot->rgba[4 * i + 3] = 255;
            }
        }
        VkPresentInfoKHR pi{};
        pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        pi.waitSemaphoreCount = 1;
        pi.pWaitSemaphores = &rendered;
        pi.swapchainCount = 1;
        pi.pSwapchains = &swapchain;
        pi.pImageIndices = &image;
        r = f.vkQueuePresentKHR(gui->queue, &pi);
        // Both codes ask for a new swapchain at the next draw. A suboptimal picture was still
        // shown, so only the out-of-date one counts as lost below.
        if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
            stale = true;
        } else {
            check(r, "vkQueuePresentKHR");
        }
        lost = r == VK_ERROR_OUT_OF_DATE_KHR;
    }
};

VkTarget::VkTarget(std::unique_ptr<State> s) : s_(std::move(s)) {}
VkTarget::~VkTarget() = default;

// Turns a VkFailure into an error status. Other exceptions, such as running out of memory in a
// vector, pass through to the caller.
Status VkTarget::draw(const ImDrawData* data, const ImVec4& clear, Screenshot* shot) {
    try {
        s_->draw(data, clear, shot);
    } catch (const VkFailure& e) {
        return fail("Vulkan drawing: {}", e.what());
    }
    return {};
}

// True if the last draw had a window with an area but its picture did not reach the screen,
// whether through an error or an outdated swapchain.
bool VkTarget::lost() const { return s_->lost; }

VkGui::VkGui(std::unique_ptr<State> s) : s_(std::move(s)) {}
VkGui::~VkGui() = default;

namespace {

// Looks up one function and casts it to the type of the member it is stored in. A null instance is
// right for vkCreateInstance, which exists before any instance does. A missing function is an
// error here, so it does not surface later as a call through null.
template <class F>
void instance_fn(VkInstance instance, F& f, const char* name) {
    f = reinterpret_cast<F>(glfwGetInstanceProcAddress(instance, name));
    if (!f) throw VkFailure(fmt::format("the Vulkan loader has no {}", name));
}

// A device whose extensions cannot be listed counts as having no swapchain support, so open_device
// passes over it instead of failing altogether.
bool has_swapchain_extension(const Functions& vk, VkPhysicalDevice dev) {
    std::uint32_t n = 0;
    if (vk.vkEnumerateDeviceExtensionProperties(dev, nullptr, &n, nullptr) != VK_SUCCESS) return false;
    std::vector<VkExtensionProperties> ext(n);
    if (vk.vkEnumerateDeviceExtensionProperties(dev, nullptr, &n, ext.data()) != VK_SUCCESS) return false;
    ext.resize(n);
    return std::any_of(ext.begin(), ext.end(), [](const VkExtensionProperties& e) {
        return std::strcmp(e.extensionName, "VK_KHR_swapchain") == 0;
    });
}

// Discrete before integrated before virtual before the rest (a CPU device last).
int rank(VkPhysicalDeviceType t) {
    // Vulkan's enum: a driver may report a value newer than these headers, so the rest share the default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wswitch-enum"
    switch (t) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 4;
        // Ranks ahead of a CPU device, so an unknown type is still preferred to software
        // rendering.
        default: return 3;
    }
#pragma GCC diagnostic pop
}

// Fills the shared state in the order Vulkan dictates: instance, its functions, physical device,
// logical device, its functions, then the objects made with them. The pipeline is not made here,
// because its format is known only once there is a window surface.
void open_device(VkGui::State& s) {
    if (!glfwVulkanSupported()) throw VkFailure("no Vulkan loader or driver was found");
    instance_fn(VK_NULL_HANDLE, s.vk.vkCreateInstance, "vkCreateInstance");
    std::uint32_t n_ext = 0;
    const char** ext = glfwGetRequiredInstanceExtensions(&n_ext);
    // GLFW returns null when it finds no way to create a Vulkan surface on this system.
    if (!ext) throw VkFailure("Vulkan cannot draw to this window system");
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "quorvia";
    app.pEngineName = "quorvia";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = n_ext;
    ci.ppEnabledExtensionNames = ext;
    if (VkResult r = s.vk.vkCreateInstance(&ci, nullptr, &s.instance); r != VK_SUCCESS)
        throw VkFailure(fmt::format("the Vulkan instance could not be created (VkResult {})", static_cast<int>(r)));
#define QRV_VKG_INSTANCE(name) instance_fn(s.instance, s.vk.name, #name);
#define QRV_VKG_DEVICE(name)
#include "app/platform/vk_funcs.inc"
#undef QRV_VKG_INSTANCE
#undef QRV_VKG_DEVICE

    std::uint32_t n = 0;
    check(s.vk.vkEnumeratePhysicalDevices(s.instance, &n, nullptr), "vkEnumeratePhysicalDevices");
    std::vector<VkPhysicalDevice> devices(n);
    if (n > 0) check(s.vk.vkEnumeratePhysicalDevices(s.instance, &n, devices.data()), "vkEnumeratePhysicalDevices");
    devices.resize(n);
    if (devices.empty()) throw VkFailure("no Vulkan device was found");
    // Larger than any value rank() returns, so the first usable device is always accepted.
    int best = 1 << 20;
    for (VkPhysicalDevice d : devices) {
        if (!has_swapchain_extension(s.vk, d)) continue;
        VkPhysicalDeviceProperties props;
        s.vk.vkGetPhysicalDeviceProperties(d, &props);
        std::uint32_t nq = 0;
        s.vk.vkGetPhysicalDeviceQueueFamilyProperties(d, &nq, nullptr);
        std::vector<VkQueueFamilyProperties> q(nq);
        s.vk.vkGetPhysicalDeviceQueueFamilyProperties(d, &nq, q.data());
        for (std::uint32_t i = 0; i < nq; ++i) {
            // One queue does both drawing and presenting, so a family must support both. The first
            // such family of a device is taken and the search moves to the next device.
            if (!(q[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)) continue;
            if (!glfwGetPhysicalDevicePresentationSupport(s.instance, d, i)) continue;
            // Strictly less, so the first listed device wins among equals. An integrated GPU (1)
            // listed before a discrete one (0) is replaced by it; a second discrete GPU is not
            // taken.
            if (rank(props.deviceType) < best) {
                best = rank(props.deviceType);
                s.physical = d;
                s.family = i;
                s.properties = props;
            }
            break;
        }
    }
    if (!s.physical) throw VkFailure("no Vulkan device can draw to this window system");
    s.vk.vkGetPhysicalDeviceMemoryProperties(s.physical, &s.memory);

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qi.queueFamilyIndex = s.family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    const char* dev_ext[] = {"VK_KHR_swapchain"};
    VkDeviceCreateInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    di.enabledExtensionCount = 1;
    di.ppEnabledExtensionNames = dev_ext;
    check(s.vk.vkCreateDevice(s.physical, &di, nullptr, &s.device), "vkCreateDevice");
#define QRV_VKG_INSTANCE(name)
// Device functions are fetched from the device itself, so calls go straight to its driver without
// the loader's dispatch. This must come after vkCreateDevice and before the first call that uses
// one of them.
#define QRV_VKG_DEVICE(name)                                                             \
    s.vk.name = reinterpret_cast<PFN_##name>(s.vk.vkGetDeviceProcAddr(s.device, #name)); \
    if (!s.vk.name) throw VkFailure(fmt::format("the Vulkan device has no {}", #name));
#include "app/platform/vk_funcs.inc"
#undef QRV_VKG_INSTANCE
#undef QRV_VKG_DEVICE
    s.vk.vkGetDeviceQueue(s.device, s.family, 0, &s.queue);

    VkCommandPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets each command buffer be reset on its own; the upload buffer and every window's buffer
    // share this pool and are recorded again and again.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = s.family;
    check(s.vk.vkCreateCommandPool(s.device, &pi, nullptr, &s.pool), "vkCreateCommandPool");
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = s.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    check(s.vk.vkAllocateCommandBuffers(s.device, &ai, &s.upload_cmd), "vkAllocateCommandBuffers");
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    check(s.vk.vkCreateFence(s.device, &fi, nullptr, &s.upload_fence), "vkCreateFence");

    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.maxLod = 0.0f;
    check(s.vk.vkCreateSampler(s.device, &si, nullptr, &s.sampler), "vkCreateSampler");
    // One combined image and sampler for the fragment shader: allocate_set, make_texture and the
    // bind in record_gui all depend on this shape.
    VkDescriptorSetLayoutBinding b{};
    b.binding = 0;
    b.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b.descriptorCount = 1;
    b.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 1;
    li.pBindings = &b;
    check(s.vk.vkCreateDescriptorSetLayout(s.device, &li, nullptr, &s.set_layout), "vkCreateDescriptorSetLayout");
    // Sixteen bytes for the scale and shift that record_gui pushes; both places have to change
    // together.
    VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 4 * sizeof(float)};
    VkPipelineLayoutCreateInfo pl{};
    pl.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pl.setLayoutCount = 1;
    pl.pSetLayouts = &s.set_layout;
    pl.pushConstantRangeCount = 1;
    pl.pPushConstantRanges = &push;
    check(s.vk.vkCreatePipelineLayout(s.device, &pl, nullptr, &s.pipeline_layout), "vkCreatePipelineLayout");
}

}  // namespace

Result<std::unique_ptr<VkGui>> VkGui::open() {
    auto s = std::make_unique<State>();
    try {
        open_device(*s);
    } catch (const VkFailure& e) {
        return fail("{}", e.what());
    }
    return std::unique_ptr<VkGui>(new VkGui(std::move(s)));
}

// Gives a window its surface, format, present mode and frame objects. The first window decides the
// format for good, and a later window that does not offer it is refused. On failure the half-built
// target is released by its destructor. The returned target keeps pointers to this object's state
// and to `window`, so both must outlive it.
Result<std::unique_ptr<VkTarget>> VkGui::attach(GLFWwindow* window, bool paced) {
    auto t = std::make_unique<VkTarget::State>();
    t->gui = s_.get();
    t->window = window;
    auto& f = s_->vk;
    try {
        check(glfwCreateWindowSurface(s_->instance, window, nullptr, &t->surface), "glfwCreateWindowSurface");
        VkBool32 ok = VK_FALSE;
        // The device was chosen before any surface existed, so support for this particular window
        // still has to be confirmed.
        check(f.vkGetPhysicalDeviceSurfaceSupportKHR(s_->physical, s_->family, t->surface, &ok),
              "vkGetPhysicalDeviceSurfaceSupportKHR");
        if (!ok) throw VkFailure("the Vulkan device cannot present to this window");
        std::uint32_t n = 0;
        check(f.vkGetPhysicalDeviceSurfaceFormatsKHR(s_->physical, t->surface, &n, nullptr),
              "vkGetPhysicalDeviceSurfaceFormatsKHR");
        std::vector<VkSurfaceFormatKHR> formats(n);
        check(f.vkGetPhysicalDeviceSurfaceFormatsKHR(s_->physical, t->surface, &n, formats.data()),
              "vkGetPhysicalDeviceSurfaceFormatsKHR");
        formats.resize(n);
        auto offered = [&](VkFormat fmt) {
            return std::any_of(formats.begin(), formats.end(), [&](const VkSurfaceFormatKHR& sf) {
                // The colour space is compared too, because make_swapchain always asks for the
                // sRGB non-linear one together with the format.
                return sf.format == fmt && sf.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
            });
        };
        if (!s_->render_pass) {
            VkFormat chosen = VK_FORMAT_UNDEFINED;
            for (VkFormat fmt : kPreferredFormats)
                if (offered(fmt)) {
                    chosen = fmt;
                    break;
                }
            if (chosen == VK_FORMAT_UNDEFINED) throw VkFailure("the window offers no 8-bit RGBA swapchain format");
            s_->make_pipeline(chosen);
        } else if (!offered(s_->format)) {
            throw VkFailure("the window does not offer the swapchain format of the first window");
        }
        if (!paced) {
            // FIFO is always offered; mailbox or immediate when there.
            std::uint32_t nm = 0;
            check(f.vkGetPhysicalDeviceSurfacePresentModesKHR(s_->physical, t->surface, &nm, nullptr),
                  "vkGetPhysicalDeviceSurfacePresentModesKHR");
            std::vector<VkPresentModeKHR> modes(nm);
            check(f.vkGetPhysicalDeviceSurfacePresentModesKHR(s_->physical, t->surface, &nm, modes.data()),
                  "vkGetPhysicalDeviceSurfacePresentModesKHR");
            modes.resize(nm);
            // Mailbox first, since it does not tear; immediate only if mailbox is missing. If
            // neither is offered, the target keeps FIFO and stays tied to the display's refresh.
            for (VkPresentModeKHR m : {VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR})
                if (std::find(modes.begin(), modes.end(), m) != modes.end()) {
                    t->mode = m;
                    break;
                }
        }
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = s_->pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        check(f.vkAllocateCommandBuffers(s_->device, &ai, &t->cmd), "vkAllocateCommandBuffers");
        VkFenceCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        check(f.vkCreateFence(s_->device, &fi, nullptr, &t->done), "vkCreateFence");
        VkSemaphoreCreateInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        check(f.vkCreateSemaphore(s_->device, &si, nullptr, &t->acquired), "vkCreateSemaphore");
        check(f.vkCreateSemaphore(s_->device, &si, nullptr, &t->rendered), "vkCreateSemaphore");
        // A false result is no error: a window without area yet stays marked stale, and draw()
        // makes the swapchain once there is something to show.
        t->make_swapchain();
    } catch (const VkFailure& e) {
        return fail("{}", e.what());
    }
    return std::unique_ptr<VkTarget>(new VkTarget(std::move(t)));
}

// Builds the current ImGui context's font atlas into a texture and stores its id in the atlas. It
// can be called again after the fonts change. The new texture is made before the old one is freed,
// so a failure leaves the old font in use.
Status VkGui::upload_fonts() {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    atlas->GetTexDataAsRGBA32(&pixels, &w, &h);
    try {
        Texture* t = s_->make_texture(
            w, h, std::span<const std::uint8_t>(pixels, static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4));
        if (s_->font) {
            s_->vk.vkDeviceWaitIdle(s_->device);
            s_->free_texture(s_->font);
        }
        s_->font = t;
        atlas->SetTexID(reinterpret_cast<ImTextureID>(t));
    } catch (const VkFailure& e) {
        return fail("the font texture: {}", e.what());
    }
    return {};
}

// The id is the Texture's address and stays valid until free_texture or the end of the VkGui.
ImTextureID VkGui::create_texture(int width, int height, std::span<const std::uint8_t> rgba) {
    try {
        return reinterpret_cast<ImTextureID>(s_->make_texture(width, height, rgba));
    } catch (const VkFailure&) {
        return nullptr;  // drawn with the font texture's corner: a blank image, not a crash
    }
}

void VkGui::update_texture(ImTextureID id, int width, int height, std::span<const std::uint8_t> rgba) {
    auto* t = reinterpret_cast<Texture*>(id);
    // The id is looked up before it is followed, so one whose texture has been freed is ignored
    // without reading its memory. The size must match exactly, because the image is not made again
    // here.
    if (!t || !s_->textures.contains(t) || t->width != width || t->height != height) return;
    // Too few bytes would make upload() blank the texture, so the call is dropped and the old
    // picture stays: a 4 by 4 texture needs 64 bytes.
    if (rgba.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) return;
    try {
        s_->upload(*t, rgba);
    } catch (const VkFailure&) {  // NOLINT(bugprone-empty-catch): nothing to undo or report
        // The texture keeps its previous contents; the shell's update has no error to return.
    }
}

void VkGui::free_texture(ImTextureID id) {
    auto* t = reinterpret_cast<Texture*>(id);
    // Unknown ids and ids already freed are ignored. The font texture is refused because draw
    // commands with a null id depend on it; upload_fonts alone replaces it.
    if (!t || !s_->textures.contains(t) || t == s_->font) return;
    // A frame already submitted by any window may still be sampling the texture.
    s_->vk.vkDeviceWaitIdle(s_->device);
    s_->free_texture(t);
}

// The raw VkPhysicalDeviceType number of the device that open_device chose, given as an int.
int VkGui::device_type() const { return static_cast<int>(s_->properties.deviceType); }

}  // namespace qrv::app::platform
