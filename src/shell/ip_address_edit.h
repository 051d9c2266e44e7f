#pragma once

#include <QFrame>
#include <QString>
#include <array>

class QLineEdit;

// An IPv4 address entry: four fields of 0 to 255 between dots, in one sunken box. A box whose
// four fields are all empty is blank. Typing three digits, '.' after a number, or Tab moves on to
// the next field; Backspace at the start of a field goes back. A number above 255 is taken as 255.
class CIpAddressEdit final : public QFrame {
    Q_OBJECT
public:
    static constexpr int kFields = 4;

    explicit CIpAddressEdit(QWidget* parent = nullptr);

    // The dotted address ("198.18.0.1"); empty fields of a box that is not blank count as 0.
    // A blank box gives "".
    QString Text() const;
    // A dotted address of four numbers 0..255 fills the fields; anything else (the empty text
    // included) makes the box blank.
    void SetText(const QString& text);
    bool IsBlank() const;
    void Clear();
    // Field 0..3: its number, or -1 when it is empty.
    int Field(int index) const;
    void SetField(int index, int value);
    QLineEdit* FieldEdit(int index) const;

Q_SIGNALS:
    // Any field's text changed, by the user or by the program.
    void Changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int IndexOf(QObject* field) const;
    void FocusField(int index, bool selectAll);
    void OnEdited(int index);

    std::array<QLineEdit*, kFields> m_fields{};
};
