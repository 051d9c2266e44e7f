/*
 * Joins four line edits and the dots between them into one address box and moves the focus along
 * as the user types. Input reaches OnEdited through textEdited, which caps the number and steps on
 * from a full field; '.', Backspace and the arrow keys are handled before that in the event
 * filter. Changed hangs on textChanged instead, so it also fires for SetText, SetField and Clear.
 * Text and SetText convert between the fields and the dotted form.
 */
#include "shell/ip_address_edit.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

CIpAddressEdit::CIpAddressEdit(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    setFocusPolicy(Qt::StrongFocus);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 0, 2, 0);
    row->setSpacing(0);
    auto* digits =
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d{0,3}")), this);
    for (int i = 0; i < kFields; ++i) {
        if (i > 0) {
            auto* dot = new QLabel(QStringLiteral("."), this);
            dot->setAlignment(Qt::AlignCenter);
            row->addWidget(dot);
        }
        auto* field = new QLineEdit(this);
        field->setObjectName(QStringLiteral("field%1").arg(i));
        field->setFrame(false);
        field->setAlignment(Qt::AlignCenter);
        // The validator limits only the form, up to three digits; 999 passes it and is capped in
        // OnEdited.
        field->setValidator(digits);
        field->setMaxLength(3);
        field->installEventFilter(this);
        row->addWidget(field, 1);
        m_fields[static_cast<std::size_t>(i)] = field;
        // textEdited comes from user input only, so setText in OnEdited or SetField does not lead
        // back here.
        connect(field, &QLineEdit::textEdited, this, [this, i] { OnEdited(i); });
        connect(field, &QLineEdit::textChanged, this, &CIpAddressEdit::Changed);
    }
    setFocusProxy(m_fields[0]);
}

QLineEdit* CIpAddressEdit::FieldEdit(int index) const {
    return index >= 0 && index < kFields ? m_fields[static_cast<std::size_t>(index)] : nullptr;
}

int CIpAddressEdit::Field(int index) const {
    const QLineEdit* field = FieldEdit(index);
    if (field == nullptr || field->text().isEmpty())
        return -1;
    return field->text().toInt();
}

void CIpAddressEdit::SetField(int index, int value) {
    QLineEdit* field = FieldEdit(index);
    if (field == nullptr)
        return;
    // A negative value empties the field, so the -1 that Field gives for an empty one can be
    // passed back here.
    field->setText(value < 0 ? QString() : QString::number(std::min(value, 255)));
}

bool CIpAddressEdit::IsBlank() const {
    for (const QLineEdit* field : m_fields)
        if (!field->text().isEmpty())
            return false;
    return true;
}

void CIpAddressEdit::Clear() {
    for (QLineEdit* field : m_fields)
        field->clear();
}

QString CIpAddressEdit::Text() const {
    if (IsBlank())
        return {};
    QStringList parts;
    for (int i = 0; i < kFields; ++i)
        parts << QString::number(std::max(Field(i), 0));
    return parts.join(QLatin1Char('.'));
}

void CIpAddressEdit::SetText(const QString& text) {
    static const QRegularExpression dotted(
        QStringLiteral("^\\s*(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\s*$"));
    const QRegularExpressionMatch match = dotted.match(text);
    bool valid = match.hasMatch();
    for (int i = 1; valid && i <= kFields; ++i)
        valid = match.captured(i).toInt() <= 255;
    if (!valid) {
        Clear();
        return;
    }
    for (int i = 0; i < kFields; ++i)
        SetField(i, match.captured(i + 1).toInt());
}

// Gives -1 for an object that is not in m_fields. That includes a field still being set up, as its
// event filter is installed before it is stored in the array.
int CIpAddressEdit::IndexOf(QObject* field) const {
    for (int i = 0; i < kFields; ++i)
        if (m_fields[static_cast<std::size_t>(i)] == field)
            return i;
    return -1;
}

void CIpAddressEdit::FocusField(int index, bool selectAll) {
    QLineEdit* field = FieldEdit(index);
    if (field == nullptr)
        return;
    field->setFocus(Qt::TabFocusReason);
    if (selectAll)
        field->selectAll();
    else
        field->setCursorPosition(static_cast<int>(field->text().size()));
}

void CIpAddressEdit::OnEdited(int index) {
    QLineEdit* field = FieldEdit(index);
    // setText leaves the cursor at the end, so a capped number counts as a full field below:
    // typing 300 leaves 255 and moves on.
    if (field->text().toInt() > 255)
        field->setText(QStringLiteral("255"));
    // A full field moves on, as the user would with '.'.
    if (field->text().size() == 3 && field->cursorPosition() == 3 && index + 1 < kFields)
        FocusField(index + 1, true);
}

bool CIpAddressEdit::eventFilter(QObject* watched, QEvent* event) {
    const int index = IndexOf(watched);
    if (index < 0 || event->type() != QEvent::KeyPress)
        return QFrame::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    QLineEdit* field = FieldEdit(index);
    switch (key->key()) {
    case Qt::Key_Period:
        // In an empty field a dot does nothing, so that "192.168.1.1" typed whole works after
        // a full field has moved on by itself.
        if (index + 1 < kFields && !field->text().isEmpty())
            FocusField(index + 1, true);
        return true; // a dot is never part of a field
    case Qt::Key_Backspace:
        // A selection is left to the field even with the cursor at 0, because Backspace then has
        // text to delete.
        if (field->cursorPosition() == 0 && !field->hasSelectedText() && index > 0) {
            FocusField(index - 1, false);
            return true;
        }
        break;
    case Qt::Key_Left:
        if (field->cursorPosition() == 0 && index > 0) {
            FocusField(index - 1, false);
            return true;
        }
        break;
    case Qt::Key_Right:
        if (field->cursorPosition() == field->text().size() && index + 1 < kFields) {
            FocusField(index + 1, false);
            field = FieldEdit(index + 1);
            // FocusField has put the cursor at the end; moving right must enter the next field at
            // its start.
            field->setCursorPosition(0);
            return true;
        }
        break;
    default:
        break;
    }
    // Keys not consumed above go on to the field, which edits or moves its cursor as usual.
    return QFrame::eventFilter(watched, event);
}
