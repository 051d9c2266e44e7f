/*
 * Parses the text lines of the frame monitor into fields and shows them in a filtered table.
 * AddMonitorLine stores each frame in m_frames and counts it in m_unshown; a short timer then lets
 * Flush move the pending frames that pass the filters into the table in one batch. Lines that
 * report losses only raise a counter shown below the table. Pausing stops the table but not the
 * collecting, and a filter change or the end of a pause goes through Rebuild. Showing and hiding
 * the window emits Watching.
 */
#include "shell/frames_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QShowEvent>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace {

const QString kGeometryKey = QStringLiteral("FramesWindow/geometry");
// These serve as both item text and filter value, and Passes compares them whole, so they must
// match the trimmed direction text of the monitor lines exactly.
const char* const kDirections[] = {"app->unit", "unit->app", "app->hub", "hub reply",
                                   "HB7000 poll"};

} // namespace

// The direction is matched by width because some values contain a space: "HB7000 poll" fills all
// 11 characters, "app->unit" is padded and trimmed afterwards. The example below gives slot "2",
// length 4 and bytes "02 02 41 03", hence address 2 and code 0x41 = 65. Hex digits must be upper
// case. The length is taken from its own column and is not checked against the number of bytes.
std::optional<MonitorFrame> ParseMonitorLine(const QString& line) {
    // "20:31:05.123456  2    app->unit      4  02 02 41 03": time, slot (3 wide), way (11 wide),
    // length (4 wide), a space, then a space and two hex digits per byte.
    static const QRegularExpression pattern(QStringLiteral(
        "^(\\d\\d:\\d\\d:\\d\\d\\.\\d{6})  (\\S+) +(.{11}) +(\\d+) ((?: [0-9A-F]{2})*)$"));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    MonitorFrame frame;
    frame.time = match.captured(1);
    frame.slot = match.captured(2);
    frame.direction = match.captured(3).trimmed();
    frame.length = match.captured(4).toInt();
    frame.bytes = match.captured(5).trimmed();
    const QStringList bytes = frame.bytes.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // The address is the second byte and the code the third. A shorter frame is still accepted,
    // with the fields it lacks left unset.
    if (bytes.size() > 1)
        frame.address = bytes[1].toInt(nullptr, 16);
    if (bytes.size() > 2)
        frame.code = bytes[2].toInt(nullptr, 16);
    return frame;
}

// "  --   lost 12 monitor lines" gives 12.
std::optional<std::uint64_t> ParseLostLine(const QString& line) {
    static const QRegularExpression pattern(QStringLiteral("  --   lost (\\d+) monitor lines"));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toULongLong();
}

// The same number can mean different things in the two tables: 17 is "hub address" in a frame
// addressed 138 (8A in the bytes column) and "link greeting" in others. A code in neither table's
// reach gives an empty name, and the frame is still shown with its number.
QString FrameCodeName(int code, int address) {
    // The hub's own commands and answers go by the hub's address, 138; the rest are the units'.
    struct Name {
        int code;
        const char* name;
    };
    static constexpr Name kHubNames[] = {
        {16, "state table"},    {17, "hub address"}, {19, "identity"},  {20, "status bytes"},
        {42, "state poll"},     {43, "pass on"},     {44, "suspend"},   {45, "resume"},
        {47, "who are you"},    {48, "status poll"}, {65, "go active"}, {66, "go standby"},
        {67, "ask hub address"}};
    static constexpr Name kUnitNames[] = {
        {17, "link greeting"}, {20, "status"},      {23, "unit connected"}, {35, "file header"},
        {36, "file data"},     {37, "file end"},    {39, "local address"},  {40, "file request"},
        {41, "file sent"},     {49, "unit number"}, {50, "length byte"}};
    if (address == 138) {
        for (const Name& name : kHubNames)
            if (name.code == code)
                return QString::fromLatin1(name.name);
        return {};
    }
    for (const Name& name : kUnitNames)
        if (name.code == code)
            return QString::fromLatin1(name.name);
    return {};
}

CFramesWindow::CFramesWindow(QWidget* parent)
    : COperatorWindow(QStringLiteral("framesWindow"), QStringLiteral("Frames"), kGeometryKey,
                      parent) {
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    m_slotBox = AddSlotFilter(*bar, true);
    auto* directionLabel = new QLabel(QStringLiteral("&Direction:"), this);
    m_directionBox = new QComboBox(this);
    m_directionBox->setObjectName(QStringLiteral("directionFilter"));
    m_directionBox->addItem(QStringLiteral("All"), QString());
    for (const char* direction : kDirections)
        m_directionBox->addItem(QString::fromLatin1(direction), QString::fromLatin1(direction));
    directionLabel->setBuddy(m_directionBox);
    m_pause = new QCheckBox(QStringLiteral("&Pause"), this);
    m_pause->setObjectName(QStringLiteral("pause"));
    bar->addSpacing(12);
    bar->addWidget(directionLabel);
    bar->addWidget(m_directionBox);
    bar->addSpacing(12);
    bar->addWidget(m_pause);
    m_copy = AddCopyButton(*bar);
    layout->addLayout(bar);

    m_table = new QTableWidget(0, kColumns, this);
    m_table->setObjectName(QStringLiteral("frames"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Time"), QStringLiteral("Slot"),
                                        QStringLiteral("Direction"), QStringLiteral("Address"),
                                        QStringLiteral("Code"), QStringLiteral("Name"),
                                        QStringLiteral("Length"), QStringLiteral("Bytes")});
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setDefaultSectionSize(m_table->fontMetrics().height() + 4);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setWordWrap(false);
    m_table->horizontalHeader()->setStretchLastSection(true);
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    m_table->setFont(fixed);
    const int digit = QFontMetrics(fixed).horizontalAdvance(QLatin1Char('0'));
    // Widths in digits of the fixed font: the 15 characters of a time get 17. Only seven are
    // listed because the last column, the bytes, stretches.
    const int widths[] = {17, 6, 13, 9, 8, 22, 8};
    for (int column = 0; column < 7; ++column)
        m_table->setColumnWidth(column, widths[column] * digit);
    layout->addWidget(m_table, 1);
    m_notShownLine = new QLabel(this);
    m_notShownLine->setObjectName(QStringLiteral("notShown"));
    m_notShownLine->hide();
    layout->addWidget(m_notShownLine);

    connect(m_slotBox, &QComboBox::currentIndexChanged, this,
            [this] { SetSlotFilter(m_slotBox->currentData().toInt()); });
    connect(m_directionBox, &QComboBox::currentIndexChanged, this,
            [this] { SetDirectionFilter(m_directionBox->currentData().toString()); });
    connect(m_pause, &QCheckBox::toggled, this, [this](bool on) { SetPaused(on); });
    connect(m_copy, &QPushButton::clicked, this, [this] { CopyShown(); });
    // The first frame of a batch starts the timer and later ones do not restart it, so a steady
    // stream cannot keep postponing the flush.
    m_flush.setSingleShot(true);
    m_flush.setInterval(kFlushMs);
    connect(&m_flush, &QTimer::timeout, this, [this] { Flush(); });
    resize(900, 360);
}

CFramesWindow::~CFramesWindow() = default;

void CFramesWindow::AddMonitorLine(const QString& line) {
    if (const auto lost = ParseLostLine(line)) {
        m_notShown += *lost;
        UpdateNotShown();
        return;
    }
    auto frame = ParseMonitorLine(line);
    if (!frame)
        return;
    m_frames.push_back(std::move(*frame));
    if (m_frames.size() > static_cast<std::size_t>(kMaxRows))
        m_frames.pop_front();
    // Capped at the deque's size because Flush steps back this far from the end. If 2500 frames
    // arrive during a pause, only 2000 are kept and m_unshown stays at 2000, so the step never
    // goes past the first frame.
    m_unshown = std::min(m_unshown + 1, m_frames.size());
    // The table takes what came in one go, after the lines that came with this one.
    if (!m_paused && !m_flush.isActive())
        m_flush.start();
}

// Also called directly by Rebuild and ShownText, hence the stop of a timer that may still be
// running. During a pause it leaves m_unshown as it is, so the pending frames stay counted.
void CFramesWindow::Flush() {
    m_flush.stop();
    if (m_paused || m_unshown == 0)
        return;
    // Points into m_frames, which must not change until the rows are filled.
    std::vector<const MonitorFrame*> fresh;
    for (auto it = m_frames.end() - static_cast<std::ptrdiff_t>(m_unshown); it != m_frames.end();
         ++it)
        if (Passes(*it))
            fresh.push_back(&*it);
    // Frames the filters rejected count as handled too, so this comes before the early return.
    m_unshown = 0;
    if (fresh.empty())
        return;
    QScrollBar* bar = m_table->verticalScrollBar();
    // Taken before rows are removed or added, since both change the scroll range.
    const bool atEnd = bar->value() >= bar->maximum();
    m_table->setUpdatesEnabled(false);
    if (fresh.size() > static_cast<std::size_t>(kMaxRows))
        fresh.erase(fresh.begin(), fresh.end() - kMaxRows);
    // Makes room at the top first: 1990 rows and 30 fresh ones give an excess of 20, so the 20
    // oldest rows go and the table ends at 2000.
    const int excess = m_table->rowCount() + static_cast<int>(fresh.size()) - kMaxRows;
    if (excess > 0)
        m_table->model()->removeRows(0, excess);
    // The rows in one go: a row inserted at a time moves every row after it.
    int row = m_table->rowCount();
    m_table->setRowCount(row + static_cast<int>(fresh.size()));
    for (const MonitorFrame* frame : fresh)
        SetRow(row++, *frame);
    m_table->setUpdatesEnabled(true);
    if (atEnd)
        m_table->scrollToBottom();
}

// Slots are compared as text, so frames marked "hub" or "-" pass only when no slot is chosen.
bool CFramesWindow::Passes(const MonitorFrame& frame) const {
    if (m_slot >= 0 && frame.slot != QString::number(m_slot))
        return false;
    return m_direction.isEmpty() || frame.direction == m_direction;
}

QStringList CFramesWindow::Fields(const MonitorFrame& frame) {
    const auto byte = [](const std::optional<int>& value) {
        return value ? QString::number(*value) : QString();
    };
    QString code = byte(frame.code);
    // Printable codes also show their character: 65 becomes "65 'A'". Space and control codes stay
    // plain numbers.
    if (frame.code && *frame.code >= 0x21 && *frame.code < 0x7F)
        code += QStringLiteral(" '%1'").arg(QChar(*frame.code));
    return {frame.time,
            frame.slot,
            frame.direction,
            byte(frame.address),
            code,
            frame.code ? FrameCodeName(*frame.code, frame.address.value_or(-1)) : QString(),
            QString::number(frame.length),
            frame.bytes};
}

void CFramesWindow::SetRow(int row, const MonitorFrame& frame) {
    const QStringList fields = Fields(frame);
    for (int column = 0; column < kColumns; ++column) {
        auto* item = new QTableWidgetItem(fields[column]);
        // Slot, address and length.
        if (column == 1 || column == 3 || column == 6)
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The table takes ownership of the item and deletes any it replaces.
        m_table->setItem(row, column, item);
    }
}

void CFramesWindow::Rebuild() {
    m_table->setRowCount(0);
    // Counting every kept frame as pending lets Flush refill the table with the same filter and
    // row code that live frames use.
    m_unshown = m_frames.size();
    Flush();
    m_table->scrollToBottom();
}

void CFramesWindow::SetSlotFilter(int slot) {
    if (m_slot == slot)
        return;
    // Set before the box is changed, because its signal calls this method again and must then
    // return at the comparison above. A slot the box does not list still filters.
    m_slot = slot;
    const int index = m_slotBox->findData(slot);
    if (index >= 0 && index != m_slotBox->currentIndex())
        m_slotBox->setCurrentIndex(index);
    Rebuild();
}

void CFramesWindow::SetDirectionFilter(const QString& direction) {
    if (m_direction == direction)
        return;
    // Same order as in SetSlotFilter, for the same reason.
    m_direction = direction;
    const int index = m_directionBox->findData(direction);
    if (index >= 0 && index != m_directionBox->currentIndex())
        m_directionBox->setCurrentIndex(index);
    Rebuild();
}

void CFramesWindow::SetPaused(bool paused) {
    if (m_paused == paused)
        return;
    // Set before setChecked, whose toggled signal comes back here. Rebuild must also see the pause
    // as ended, or its Flush would return at once.
    m_paused = paused;
    m_pause->setChecked(paused);
    if (!paused)
        Rebuild(); // what came meanwhile
}

void CFramesWindow::UpdateNotShown() {
    m_notShownLine->setText(
        QStringLiteral("%1 frames were not shown: the window did not keep up").arg(m_notShown));
    m_notShownLine->setVisible(m_notShown > 0);
}

// Flushes first so that frames still waiting for the timer are included, and so that the row
// numbers read afterwards are final. Selected rows are copied if there are any, otherwise all
// rows. The count of frames not shown follows in both cases.
QString CFramesWindow::ShownText() {
    Flush();
    QStringList lines;
    QList<int> rows;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        rows << index.row();
    // The selection model does not promise rows in table order.
    std::sort(rows.begin(), rows.end());
    if (rows.isEmpty())
        for (int row = 0; row < m_table->rowCount(); ++row)
            rows << row;
    for (int row : rows) {
        QStringList fields;
        for (int column = 0; column < kColumns; ++column)
            fields << (m_table->item(row, column) ? m_table->item(row, column)->text() : QString());
        lines << fields.join(QLatin1Char('\t'));
    }
    if (m_notShown > 0)
        lines << m_notShownLine->text();
    return lines.join(QLatin1Char('\n'));
}

void CFramesWindow::CopyShown() {
    QApplication::clipboard()->setText(ShownText());
}

// Spontaneous events come from the window system, for example on minimising or restoring. They are
// passed over here and in hideEvent, so the watch goes on while the window is minimised.
void CFramesWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous())
        Q_EMIT Watching(true);
}

void CFramesWindow::hideEvent(QHideEvent* event) {
    COperatorWindow::hideEvent(event);
    if (!event->spontaneous())
        Q_EMIT Watching(false);
}
