// SPDX-License-Identifier: MIT
// Draws cumulative distributions of latency samples (one value a line) into a PNG.
// Usage: vaduv_bench_plot OUT.png TITLE LABEL=FILE...
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <vector>

// Each LABEL=FILE argument becomes a sorted vector of samples, and that order then serves twice:
// it gives the percentile that sets the right edge, and it gives the curve, where the k-th value
// has height (k + 1) / n. All files are read before anything is drawn, because the curves share
// one xMax. An argument without '=', a file that does not open and a file without a single number
// are skipped silently. The exit code is 2 for too few arguments and 1 when no series is left or
// the image cannot be saved.
int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    // Drawing text on a QImage needs Qt's font machinery, which exists only once a QGuiApplication
    // does.
    QGuiApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString title = QString::fromLocal8Bit(argv[2]);
    struct Series {
        QString label;
        std::vector<double> v;
    };
    std::vector<Series> series;
    double xMax = 0;
    for (int i = 3; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        const auto eq = a.indexOf(u'=');
        QFile f(a.mid(eq + 1));
        if (eq < 0 || !f.open(QIODevice::ReadOnly))
            continue;
        Series s{a.left(eq), {}};
        QTextStream in(&f);
        while (!in.atEnd()) {
            bool ok = false;
            const double d = in.readLine().toDouble(&ok);
            if (ok)
                s.v.push_back(d);
        }
        if (s.v.empty())
            continue;
        std::sort(s.v.begin(), s.v.end());
        // The index is truncated: 1000 samples give 0.97 * 999 = 969.03, so v[969]. It relies on
        // the sort, and on the empty check to keep size() - 1 from wrapping.
        xMax = std::max(xMax, s.v[std::size_t(0.97 * double(s.v.size() - 1))]); // the tails run off the right
        series.push_back(std::move(s));
    }
    if (series.empty())
        return 1;
    xMax *= 1.25;

    const int W = 900, H = 520, L = 70, R = 20, T = 40, B = 55;
    QImage img(W, H, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font = p.font();
    font.setPixelSize(13);
    p.setFont(font);
    const QRectF plot(L, T, W - L - R, H - T - B);
    auto X = [&](double x) { return plot.left() + x / xMax * plot.width(); };
    auto Y = [&](double q) { return plot.bottom() - q * plot.height(); };

    p.setPen(QColor(220, 220, 220));
    // A power of ten with xMax / step from 2 up to 20: xMax = 150 gives log10(75) = 1.88, so step
    // 10. As 15 is over 10, the tick doubles to 20.
    const double step = std::pow(10.0, std::floor(std::log10(xMax / 2)));
    const double tick = xMax / step > 10 ? step * 2 : step;
    for (double x = 0; x <= xMax; x += tick)
        p.drawLine(QPointF(X(x), plot.top()), QPointF(X(x), plot.bottom()));
    for (double q = 0; q <= 1.0001; q += 0.1)
        p.drawLine(QPointF(plot.left(), Y(q)), QPointF(plot.right(), Y(q)));
    p.setPen(Qt::black);
    p.drawRect(plot);
    for (double x = 0; x <= xMax; x += tick)
        p.drawText(QRectF(X(x) - 40, plot.bottom() + 4, 80, 18), Qt::AlignCenter, QString::number(x));
    for (double q = 0; q <= 1.0001; q += 0.2)
        p.drawText(QRectF(0, Y(q) - 9, L - 6, 18), Qt::AlignRight | Qt::AlignVCenter, QString::number(q, 'f', 1));
    p.drawText(QRectF(plot.left(), H - 24, plot.width(), 20), Qt::AlignCenter, QStringLiteral("microseconds"));
    p.save();
    p.translate(16, plot.center().y());
    p.rotate(-90);
    p.drawText(QRectF(-100, -10, 200, 20), Qt::AlignCenter, QStringLiteral("fraction of samples"));
    p.restore();
    QFont bold = font;
    bold.setBold(true);
    bold.setPixelSize(15);
    p.setFont(bold);
    p.drawText(QRectF(0, 8, W, 24), Qt::AlignCenter, title);
    p.setFont(font);

    const QColor colors[] = {QColor(31, 119, 180), QColor(255, 127, 14), QColor(44, 160, 44),
                             QColor(214, 39, 40), QColor(148, 103, 189), QColor(140, 86, 75)};
    for (std::size_t i = 0; i < series.size(); ++i) {
        const auto &v = series[i].v;
        QPainterPath path;
        // Thins long series: 10,000 samples give a stride of 5, and fewer than 4000 keep every
        // point.
        const std::size_t stride = std::max<std::size_t>(1, v.size() / 2000);
        path.moveTo(X(std::min(v[0], xMax)), Y(0));
        // Values beyond xMax are clamped to it, so the tail climbs along the right border.
        for (std::size_t k = 0; k < v.size(); k += stride)
            path.lineTo(X(std::min(v[k], xMax)), Y(double(k + 1) / double(v.size())));
        p.setPen(QPen(colors[i % 6], 2));
        p.drawPath(path);
        // The legend stacks upwards from the bottom: of three series the first sits 60 pixels
        // above the axis, the last 20.
        const double ly = plot.bottom() - 20 * double(series.size() - i);
        p.drawLine(QPointF(plot.right() - 330, ly), QPointF(plot.right() - 300, ly));
        p.setPen(Qt::black);
        const double median = v[v.size() / 2];
        p.drawText(QPointF(plot.right() - 292, ly + 5),
                   series[i].label + QStringLiteral("  (median %1)").arg(median, 0, 'f', 1));
    }
    p.end();
    return img.save(out) ? 0 : 1;
}
