#pragma once
// The filled export button of the project actions card: a share icon and its label on the
// primary colour, corners of 10 px.

#include <QPushButton>

namespace montaro {

class ExportButton final : public QPushButton {
  public:
    static constexpr int kPadding = 10;
    static constexpr int kIconSize = 18;
    static constexpr int kGap = 8;

    explicit ExportButton(QWidget* parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent*) override;

  private:
    void _renderText();
};

}  // namespace montaro
