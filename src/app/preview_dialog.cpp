/*
 * Shows an image before and after conversion without blocking the window. show_item() leads to
 * start(), which reads the settings and hands the slow work to a thread; the thread touches no
 * widget but queues a call to made() on the dialog's own thread, where the result is shown. One
 * worker runs at a time: a request that arrives while busy() is true is put in waiting_, and
 * made() then drops the result that has been overtaken.
 */
#include "app/preview_dialog.h"

#include "base/numbers.h"
#include "base/paths.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMetaObject>
#include <QPixmap>
#include <QPushButton>

namespace chenglan {

namespace {

constexpr int SIDE = 240; // the pictures' longer side, in pixels

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QPixmap pixmap_of(const Thumbnail& thumb) {
    // No pixels give a null pixmap, which made() covers with a text for the converted side.
    if (thumb.rgba.empty()) {
        return {};
    }
    // The image only borrows the bytes of `thumb`. Rows are packed at four bytes a pixel, so a
    // width of 240 makes a stride of 960.
    QImage image(thumb.rgba.data(), thumb.width, thumb.height, thumb.width * 4, QImage::Format_RGBA8888);
    return QPixmap::fromImage(image.copy()); // the copy owns its pixels; `thumb` goes away
}

QString size_text(int width, int height) {
    return QString("%1×%2").arg(width).arg(height);
}

} // namespace

PreviewDialog::PreviewDialog(std::function<ConversionSettings()> settings, QWidget* parent)
    : QDialog(parent), settings_(std::move(settings)) {
    setWindowTitle("预览");
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    auto picture = [this](const QString& name) {
        auto* label = new QLabel(this);
        // A fixed square keeps the layout still whatever the picture's shape; a smaller picture is
        // centred on the grey.
        label->setFixedSize(SIDE, SIDE);
        label->setAlignment(Qt::AlignCenter);
        label->setStyleSheet("background: #e8e8e8;");
        label->setAccessibleName(name);
        return label;
    };
    grid->addWidget(new QLabel("原图", this), 0, 0);
    grid->addWidget(new QLabel("按当前设置转换后", this), 0, 1);
    before_picture = picture("原图");
    after_picture = picture("转换后");
    grid->addWidget(before_picture, 1, 0);
    grid->addWidget(after_picture, 1, 1);
    before_text = new QLabel(this);
    after_text = new QLabel(this);
    after_text->setWordWrap(true);
    before_text->setWordWrap(true);
    grid->addWidget(before_text, 2, 0, Qt::AlignTop);
    grid->addWidget(after_text, 2, 1, Qt::AlignTop);
    status = new QLabel(this);
    status->setWordWrap(true);
    status->setStyleSheet("color: #555555;");
    grid->addWidget(status, 3, 0, 1, 2);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    refresh_button = new QPushButton("按当前设置刷新", this);
    auto* close_button = new QPushButton("关闭", this);
    buttons->addWidget(refresh_button);
    buttons->addWidget(close_button);
    grid->addLayout(buttons, 4, 0, 1, 2);
    connect(refresh_button, &QPushButton::clicked, this, [this] { refresh(); });
    connect(close_button, &QPushButton::clicked, this, &QDialog::close);
}

PreviewDialog::~PreviewDialog() {
    // Destroying a joinable std::thread ends the program, so a running preview is waited for,
    // which can hold up closing. After made() has joined, or before the first start, there is
    // nothing to wait for.
    if (worker_.joinable()) {
        worker_.join();
    }
}

void PreviewDialog::show_item(const std::string& item) {
    if (busy()) {
        // Overwrites an earlier waiting item: of several quick requests only the newest is kept.
        waiting_ = item;
        return;
    }
    start(item);
}

void PreviewDialog::refresh() {
    if (!item_.empty()) {
        show_item(item_);
    }
}

void PreviewDialog::start(const std::string& item) {
    item_ = item;
    waiting_.reset();
    status->setText("正在生成预览…");
    refresh_button->setEnabled(false);
    setWindowTitle("预览：" + qs(paths::last_component(item)));
    // The settings are read here, on the window's thread; the worker has its own copy.
    worker_ = std::thread([this, item, settings = settings_()] {
        std::optional<Preview> preview;
        std::string error;
        // An exception leaving a thread's function would end the program, so each one becomes a
        // text for made() to show.
        try {
            const std::string source = preview_source(item);
            if (source.empty()) {
                error = "文件夹中没有可转换的图片。";
            } else {
                preview = make_preview(source, settings, SIDE);
            }
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "未知错误";
        }
        // A dialog closed meanwhile waits for this thread in its destructor, so `this` is alive here.
        QMetaObject::invokeMethod(
            this, [this, preview = std::move(preview), error, item] { made(preview, error, item); },
            Qt::QueuedConnection);
    });
}

void PreviewDialog::made(const std::optional<Preview>& preview, const std::string& error,
                         const std::string& item) {
    // Queuing this call was the worker's last step, so the join is brief. It must come before
    // another start(), because assigning to a joinable std::thread ends the program.
    worker_.join();
    refresh_button->setEnabled(true);
    if (waiting_) {
        start(*waiting_); // a newer request: this result is already out of date
        return;
    }
    if (!preview) {
        // Clears the previous item's pictures and sizes, which would otherwise stand beside this
        // item's error.
        before_picture->clear();
        after_picture->clear();
        before_text->clear();
        after_text->clear();
        status->setText("无法预览：" + qs(error));
        return;
    }
    before_picture->setPixmap(pixmap_of(preview->before));
    after_picture->setPixmap(pixmap_of(preview->after));
    // Comes after setPixmap because a label holds either a picture or a text, and the later call
    // wins.
    if (preview->after.rgba.empty()) {
        after_picture->setText("（此格式无法在此显示）");
    }
    before_text->setText(size_text(preview->in_width, preview->in_height) + "，" +
                         qs(byte_size_text(preview->in_bytes)));
    after_text->setText(size_text(preview->out_width, preview->out_height) + "，" +
                        qs(size_change_text(preview->in_bytes, preview->out_bytes)) + qs(preview->note));
    // For a folder the previewed file differs from the listed item, so the status names it; for a
    // file it goes blank, which also removes the progress text.
    status->setText(item == preview->in_file ? QString() : "文件夹中的第一张图片：" + qs(preview->in_file));
}

} // namespace chenglan
