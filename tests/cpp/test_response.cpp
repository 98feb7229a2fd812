/*
 * Checks the text of each ResponseError variant, its conversion into a VistrelError of kind Other,
 * and the parsing and writing of response text. When parsing, the column count of a row fixes
 * lmax, and every later row must match the first.
 */
#include <gtest/gtest.h>

#include "core/multitissue/response.hpp"

using namespace vistrel;

TEST(ResponseError, MessagesAndConversion) {
  EXPECT_EQ(ResponseError("wm response", ResponseError::NotIsotropic{3}).message(),
            "response file wm response: expected isotropic tissue (lmax=0, 1 column per row), got 3 columns");
  EXPECT_EQ(ResponseError("wm response", ResponseError::AnisotropicB0Row{2, 0.5}).message(),
            "response file wm response: anisotropic WM response on the b=0 row (coefficient 0.5 at index 2 should be 0)");
  EXPECT_EQ(ResponseError("gm response", ResponseError::AnisotropicB0Row{1, 1.0}).message(),
            "response file gm response: anisotropic WM response on the b=0 row (coefficient 1 at index 1 should be 0)");
  // The Empty variant uses its own wording with no row or column detail.
  const VistrelError e = ResponseError("csf response", ResponseError::Empty{}).to_error();
  EXPECT_EQ(e.kind(), VistrelError::Kind::Other);
  EXPECT_EQ(e.display(), "response file csf response is empty");
  EXPECT_EQ(ResponseError("f.txt", ResponseError::RaggedRow{3, 3, 5}).message(),
            "response file f.txt: row 3 has 3 columns, expected 5");
  EXPECT_EQ(ResponseError("f.txt", ResponseError::NotANumber{"abc", 3, 2}).message(),
            "response file f.txt: row 3 column 2 is not a number (abc)");
}

TEST(Response, ParsedShapeAndLmax) {
  auto r = parse_mrtrix_text("1 2\n3 4\n", "x");
  ASSERT_TRUE(r.has_value());
  // Two columns per row give lmax 2 and one column gives lmax 0; each row becomes one coefficient
  // vector.
  EXPECT_EQ(r->lmax, 2u);
  EXPECT_EQ(r->coeffs.size(), 2u);
  auto one = parse_mrtrix_text("5", "x");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->lmax, 0u);
  // The first row fixes the expected width at 1, so the two-column second row is reported as
  // ragged.
  EXPECT_EQ(parse_mrtrix_text("1\n1 2\n", "lbl").error().message(), "response file lbl: row 2 has 2 columns, expected 1");
  // The writer keeps the given rows as they are, ragged ones included.
  EXPECT_EQ(format_response_txt(TissueResponse{{{1.0}, {}}, 0}),
            "# vistrel Dhollander-2016 response (lmax=0, 2 shells)\n1.000000000000000e0\n\n");
}
