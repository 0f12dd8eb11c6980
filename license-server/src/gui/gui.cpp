#include "gui/gui.hpp"

#include "gui/app.hpp"
#include "gui/file_dialog.hpp"
#include "gui/image.hpp"
#include "gui/logo.hpp"
#include "gui/view.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <optional>
#include <vector>

namespace license_server::gui {

namespace {

constexpr int WINDOW_WIDTH = 760;
constexpr int WINDOW_HEIGHT = 640;
constexpr const char* WINDOW_TITLE = "License Manager v" LICENSE_SERVER_VERSION;
constexpr int ICON_SIZE = 256;
// Without input the loop still wakes now and then, so that texts computed per
// frame (the data directory) and the text cursor stay current.
constexpr double IDLE_WAIT_SECONDS = 0.25;

// OpenGL contexts to try, newest first, with the shader dialect the ImGui
// backend needs for each. Software renderers without 3.3 core profiles still
// get a window.
struct GlProfile {
    int major;
    int minor;
    bool core;
    const char* glsl;
};
constexpr GlProfile GL_PROFILES[] = {
    {3, 3, true, "#version 330 core"},
    {3, 0, false, "#version 130"},
    {2, 1, false, "#version 120"},
};

GLFWwindow* open_window(const char*& glsl) {
    for (const auto& profile : GL_PROFILES) {
        glfwDefaultWindowHints();
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, profile.major);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, profile.minor);
        if (profile.core) glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        if (GLFWwindow* window = glfwCreateWindow(WINDOW_WIDTH, WINDOW_HEIGHT, WINDOW_TITLE, nullptr, nullptr)) {
            glsl = profile.glsl;
            return window;
        }
    }
    return nullptr;
}

// Uploads an RGBA image as a texture with linear filtering, mipmapped when the
// context can, so the large logo stays smooth when drawn small.
std::optional<Texture> upload_texture(const RgbaImage& image) {
    GLuint id = 0;
    glGenTextures(1, &id);
    if (id == 0) return std::nullopt;
    glBindTexture(GL_TEXTURE_2D, id);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.pixels.data());
    using GenerateMipmap = void (*)(GLenum);
    auto generate_mipmap = reinterpret_cast<GenerateMipmap>(glfwGetProcAddress("glGenerateMipmap"));
    if (generate_mipmap != nullptr) {
        generate_mipmap(GL_TEXTURE_2D);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    } else {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    return Texture{id, image.width, image.height};
}

// Owns GLFW, the window and the ImGui context for the life of run_gui.
class WindowShell {
public:
    WindowShell() = default;
    WindowShell(const WindowShell&) = delete;
    WindowShell& operator=(const WindowShell&) = delete;
    ~WindowShell() {
        if (imgui_) {
            for (GLuint id : textures_) glDeleteTextures(1, &id);
            ImGui_ImplOpenGL3_Shutdown();
            ImGui_ImplGlfw_Shutdown();
            ImGui::DestroyContext();
        }
        if (window_ != nullptr) glfwDestroyWindow(window_);
        if (glfw_) glfwTerminate();
    }

    // False when there is no window system to talk to.
    bool open() {
        glfw_ = glfwInit() == GLFW_TRUE;
        if (!glfw_) return false;
        // The icon: the built-in logo cropped to fill 256 x 256.
        std::optional<RgbaImage> icon;
        if (auto logo = decode_png(logo_png())) icon = resize_to_fill(*logo, ICON_SIZE, ICON_SIZE);
        const char* glsl = nullptr;
        window_ = open_window(glsl);
        if (window_ == nullptr) return false;
        if (icon) {
            GLFWimage image{icon->width, icon->height, const_cast<unsigned char*>(icon->pixels.data())};
            glfwSetWindowIcon(window_, 1, &image);
        }
        glfwMakeContextCurrent(window_);
        glfwSwapInterval(1);

        IMGUI_CHECKVERSION();
        ImGui::CreateContext();
        imgui_ = true;
        ImGui::GetIO().IniFilename = nullptr;  // no layout file in the working directory
        apply_style();
        ImGui_ImplGlfw_InitForOpenGL(window_, true);
        ImGui_ImplOpenGL3_Init(glsl);
        rebuild_fonts();
        return true;
    }

    CreationContext creation_context() {
        CreationContext ctx;
        ctx.load_texture = [this](const RgbaImage& image) {
            auto texture = upload_texture(image);
            if (texture) textures_.push_back(static_cast<GLuint>(texture->id));
            return texture;
        };
        return ctx;
    }

    void run(LicenseApp& app, FileDialog& dialog) {
        while (glfwWindowShouldClose(window_) == GLFW_FALSE) {
            // A pending discovery is polled once per frame, so frames follow
            // each other without waiting for input until it has ended.
            if (app.discovery) {
                glfwPollEvents();
            } else {
                glfwWaitEventsTimeout(IDLE_WAIT_SECONDS);
            }
            // Texts with characters the atlas lacks (a CJK id just imported,
            // say) get their glyphs before the frame that shows them.
            if (glyphs_.add_app(app)) rebuild_fonts();
            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplGlfw_NewFrame();
            ImGui::NewFrame();
            update(app, fonts_, dialog);
            ImGui::Render();

            int width = 0;
            int height = 0;
            glfwGetFramebufferSize(window_, &width, &height);
            glViewport(0, 0, width, height);
            const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
            glClearColor(bg.x, bg.y, bg.z, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(window_);
        }
    }

private:
    // Builds the atlas afresh with the glyphs needed so far and uploads it;
    // between frames only. The font files' bytes are dropped once the atlas
    // is built: only the rasterised glyphs stay.
    void rebuild_fonts() {
        ImGuiIO& io = ImGui::GetIO();
        io.Fonts->Clear();
        fonts_ = load_fonts(glyphs_);
        io.Fonts->Build();
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
        io.Fonts->ClearInputData();
    }

    bool glfw_ = false;
    bool imgui_ = false;
    GLFWwindow* window_ = nullptr;
    Fonts fonts_;
    GlyphSet glyphs_;
    std::vector<GLuint> textures_;
};

}  // namespace

std::expected<void, license_core::ErrorChain> run_gui() {
    WindowShell shell;
    // No display, no OpenGL: the command ends normally without a window.
    if (!shell.open()) return {};

    auto app = LicenseApp::create(shell.creation_context());
    if (!app) return std::unexpected(app.error());
    auto dialog = make_gtk_file_dialog();
    shell.run(*app, *dialog);
    return {};
}

}  // namespace license_server::gui
