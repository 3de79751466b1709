// A small window beside the main one: the selected row's picture and what the current settings make of
// it, with the size the run would write. The conversion runs off the window's thread.
#pragma once

#include "convert/conversion_settings.h"
#include "convert/preview.h"

#include <QDialog>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

class QLabel;
class QPushButton;

namespace chenglan {

class PreviewDialog : public QDialog {
public:
    // `settings` gives the tab's settings as they are now (UI thread).
    PreviewDialog(std::function<ConversionSettings()> settings, QWidget* parent);
    ~PreviewDialog() override; // waits for the preview being made
    PreviewDialog(const PreviewDialog&) = delete;
    PreviewDialog& operator=(const PreviewDialog&) = delete;

    // Shows a list item: a file, or a folder's first picture. While one is being made, the latest request
    // waits and the one being made is not shown.
    void show_item(const std::string& item);
    void refresh(); // the same item again, at the settings as they are now
    bool busy() const { return worker_.joinable(); }

    QLabel* before_picture;
    QLabel* after_picture;
    QLabel* before_text; // "4000×3000，3.2 MB"
    QLabel* after_text;  // "1600×1200，3.2 MB → 410 KB，−87%"
    QLabel* status;      // "正在生成预览…", what went wrong, or nothing
    QPushButton* refresh_button;

private:
    void start(const std::string& item);
    void made(const std::optional<Preview>& preview, const std::string& error, const std::string& item);

    std::function<ConversionSettings()> settings_;
    std::thread worker_;
    std::string item_;                   // shown, or being made
    std::optional<std::string> waiting_; // asked for while another was being made
};

} // namespace chenglan
