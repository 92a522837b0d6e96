// Build-time tool: draws the client's logo. Writes, into the folder given as
// its argument, "about.bmp" (228 x 121, the picture of the about and working
// screens) and "cvpm-gui.png" (64 x 64, the window icon): a parcel in three
// shades of blue with an orange band, and the product's name beside it.
// With --icons THEME_FOLDER it writes the icon instead in the sizes that
// desktops look up, as THEME_FOLDER/NxN/apps/cvpm.png.
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPointF>
#include <QPolygonF>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

QPointF between(QPointF a, QPointF b, double t) { return a + (b - a) * t; }

// An isometric parcel whose top face's near corner is at (cx, cy); b is half
// its width, a half the top face's height, c the side height.
void draw_parcel(QPainter& p, double cx, double cy, double b, double a, double c) {
    const QPointF far(cx, cy - 2 * a), right(cx + b, cy - a), near(cx, cy), left(cx - b, cy - a);
    const QPointF down(0, c);
    p.setPen(QPen(QColor(0x14, 0x3d, 0x66), 1.5));
    p.setBrush(QColor(0x6c, 0xb4, 0xee));
    p.drawPolygon(QPolygonF({far, right, near, left}));
    p.setBrush(QColor(0x2f, 0x7c, 0xc0));
    p.drawPolygon(QPolygonF({left, near, near + down, left + down}));
    p.setBrush(QColor(0x1f, 0x5a, 0x8f));
    p.drawPolygon(QPolygonF({near, right, right + down, near + down}));
    // The band: across the top and down the right-hand side.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xf2, 0x9f, 0x05));
    const QPointF a0 = between(left, far, 0.42), a1 = between(left, far, 0.58);
    const QPointF b0 = between(near, right, 0.42), b1 = between(near, right, 0.58);
    p.drawPolygon(QPolygonF({a0, a1, b1, b0}));
    p.setBrush(QColor(0xc9, 0x7f, 0x00));
    p.drawPolygon(QPolygonF({b0, b1, b1 + down, b0 + down}));
}

QImage about_picture() {
    QImage image(228, 121, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    draw_parcel(p, 52, 56, 38, 21, 46);
    QFont name(QStringLiteral("sans-serif"));
    name.setStyleHint(QFont::SansSerif);
    name.setBold(true);
    name.setPixelSize(28);
    p.setFont(name);
    p.setPen(QColor(0x1b, 0x2a, 0x3a));
    p.drawText(QPointF(100, 58), QStringLiteral("Corvane"));
    QFont tagline(QStringLiteral("sans-serif"));
    tagline.setStyleHint(QFont::SansSerif);
    tagline.setPixelSize(13);
    p.setFont(tagline);
    p.setPen(QColor(0x55, 0x5f, 0x6a));
    p.drawText(QPointF(101, 78), QStringLiteral("Package Manager"));
    p.setPen(QPen(QColor(0xf2, 0x9f, 0x05), 2));
    p.drawLine(QPointF(101, 86), QPointF(214, 86));
    return image;
}

// Drawn, not scaled from the 64-pixel picture, so that small sizes stay sharp
// and large ones smooth.
QImage icon_picture(int size = 64) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);
    draw_parcel(p, 32, 30, 27, 14, 30);
    return image;
}

bool write_theme_icons(const QString& theme_folder) {
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(theme_folder, QString::number(size));
        if (!QDir().mkpath(folder) || !icon_picture(size).save(folder + "/cvpm.png", "PNG")) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool icons_only = argc == 3 && QLatin1String(argv[1]) == QLatin1String("--icons");
    if (argc != 2 && !icons_only) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n       %s --icons THEME_FOLDER\n", argv[0], argv[0]);
        return 2;
    }
    // A build machine may have no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Nor a login session: Qt looks for the per-user runtime folder at start
    // and, without one, warns in the middle of the build's output. A private
    // folder (mode 0700) stands in for the life of the tool, which keeps
    // nothing in it.
    QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtime.isValid())
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QGuiApplication app(argc, argv);
    if (icons_only) {
        if (write_theme_icons(QString::fromLocal8Bit(argv[2]))) return 0;
        std::fprintf(stderr, "make_logo: could not write the icons into %s\n", argv[2]);
        return 1;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]) + QLatin1Char('/');
    const bool about = about_picture().convertToFormat(QImage::Format_RGB888).save(folder + "about.bmp", "BMP");
    const bool icon = icon_picture().save(folder + "cvpm-gui.png", "PNG");
    if (!about || !icon) {
        std::fprintf(stderr, "make_logo: could not write the pictures into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
