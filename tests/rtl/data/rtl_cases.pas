{ Reference values for the run-time tests (Format, FloatToStr, FormatDateTime, date decoding,
  StrToIntDef, VarToStr), computed by the Free Pascal run time.

  Regenerate rtl_cases.txt (fpc is only needed for this, not for building):
    cd tests/rtl/data && fpc -v0 -FE/tmp rtl_cases.pas && /tmp/rtl_cases > rtl_cases.txt

  Each output line is tab-separated: kind, case name, the inputs, and last the result as fpc
  gives it ("!" and the exception class when it raises). Where this project departs from fpc
  the C++ tests override the expected value of the named case and say why.

  Argument lists ("args") are "|"-separated items "type:value": i Integer, I Int64,
  e Double (also inf, -inf, nan), s AnsiString, z PChar, c Char, b Boolean (1/0),
  p Pointer (a number), k a class, o an object, vS vE vI vB vD variants (string, double,
  integer, Boolean, date). A date-time value is either a plain number or
  "yyyy-mm-ddThh:nn:ss.zzz". }
{$mode delphi}
program rtl_cases;

uses
  SysUtils, DateUtils, Variants, Math;

type
  TArgs = array of TVarRec;

var
  Settings: TFormatSettings;
  Strings: array[0..15] of AnsiString;
  Chars: array[0..15] of AnsiString;
  Floats: array[0..15] of Extended;
  Ints64: array[0..15] of Int64;
  Vars: array[0..15] of Variant;
  Obj: TObject;

procedure Emit(const Fields: array of string);
var
  I: Integer;
  Line: string;
begin
  Line := '';
  for I := 0 to High(Fields) do
  begin
    if I > 0 then
      Line := Line + #9;
    Line := Line + Fields[I];
  end;
  WriteLn(Line);
end;

function ParseFloat(const S: string): Extended;
var
  D: Double;
  Code: Integer;
begin
  if S = 'inf' then
    Result := Infinity
  else if S = '-inf' then
    Result := NegInfinity
  else if S = 'nan' then
    Result := NaN
  else
  begin
    Val(S, D, Code);
    if Code <> 0 then
      raise Exception.Create('bad float ' + S);
    Result := D;
  end;
end;

function ParseDate(const S: string): TDateTime;
begin
  if Pos('T', S) > 0 then
    Result := EncodeDateTime(StrToInt(Copy(S, 1, 4)), StrToInt(Copy(S, 6, 2)),
      StrToInt(Copy(S, 9, 2)), StrToInt(Copy(S, 12, 2)), StrToInt(Copy(S, 15, 2)),
      StrToInt(Copy(S, 18, 2)), StrToInt(Copy(S, 21, 3)))
  else
    Result := ParseFloat(S);
end;

function BuildArgs(const Spec: string): TArgs;
var
  Items: TStringArray;
  I: Integer;
  Kind, Value: string;
  Dbl: Double;
begin
  SetLength(Result, 0);
  if Spec = '' then
    Exit;
  Items := Spec.Split(['|']);
  SetLength(Result, Length(Items));
  for I := 0 to High(Items) do
  begin
    Kind := Copy(Items[I], 1, Pos(':', Items[I]) - 1);
    Value := Copy(Items[I], Pos(':', Items[I]) + 1, MaxInt);
    if Kind = 'i' then
    begin
      Result[I].VType := vtInteger;
      Result[I].VInteger := StrToInt(Value);
    end
    else if Kind = 'I' then
    begin
      Ints64[I] := StrToInt64(Value);
      Result[I].VType := vtInt64;
      Result[I].VInt64 := @Ints64[I];
    end
    else if Kind = 'e' then
    begin
      Floats[I] := ParseFloat(Value);
      Result[I].VType := vtExtended;
      Result[I].VExtended := @Floats[I];
    end
    else if Kind = 's' then
    begin
      Strings[I] := Value;
      Result[I].VType := vtAnsiString;
      Result[I].VAnsiString := Pointer(Strings[I]);
    end
    else if Kind = 'z' then
    begin
      Chars[I] := Value;
      Result[I].VType := vtPChar;
      Result[I].VPChar := PChar(Chars[I]);
    end
    else if Kind = 'c' then
    begin
      Result[I].VType := vtChar;
      Result[I].VChar := Value[1];
    end
    else if Kind = 'b' then
    begin
      Result[I].VType := vtBoolean;
      Result[I].VBoolean := Value = '1';
    end
    else if Kind = 'p' then
    begin
      Result[I].VType := vtPointer;
      Result[I].VPointer := Pointer(PtrUInt(StrToInt64(Value)));
    end
    else if Kind = 'k' then
    begin
      Result[I].VType := vtClass;
      Result[I].VClass := TObject;
    end
    else if Kind = 'o' then
    begin
      Result[I].VType := vtObject;
      Result[I].VObject := Obj;
    end
    else if Kind[1] = 'v' then
    begin
      case Kind[2] of
        'S': Vars[I] := Value;
        'E':
          begin
            Dbl := ParseFloat(Value);
            Vars[I] := Dbl;
          end;
        'I': Vars[I] := StrToInt(Value);
        'B': Vars[I] := Value = '1';
        'D': Vars[I] := VarFromDateTime(ParseDate(Value));
      end;
      Result[I].VType := vtVariant;
      Result[I].VVariant := @Vars[I];
    end
    else
      raise Exception.Create('bad argument ' + Items[I]);
  end;
end;

function Guarded(const Text: string; E: Exception): string;
begin
  if E <> nil then
    Result := '!' + E.ClassName
  else
    Result := Text;
end;

procedure F(const Name, Fmt, Args: string);
var
  R: string;
begin
  try
    R := Format(Fmt, BuildArgs(Args), Settings);
  except
    on E: Exception do
      R := Guarded('', E);
  end;
  Emit(['format', Name, Fmt, Args, R]);
end;

{ A separator as a field; "#0" for none. }
function CharField(C: Char): string;
begin
  if C = #0 then
    Result := '#0'
  else
    Result := C;
end;

{ Format with other separators and currency settings. }
procedure FS(const Name: string; DecSep, ThouSep: Char; const Curr: string;
  CurrFmt, NegFmt: Byte; const Fmt, Args: string);
var
  S: TFormatSettings;
  R: string;
begin
  S := Settings;
  S.DecimalSeparator := DecSep;
  S.ThousandSeparator := ThouSep;
  S.CurrencyString := Curr;
  S.CurrencyFormat := CurrFmt;
  S.NegCurrFormat := NegFmt;
  try
    R := Format(Fmt, BuildArgs(Args), S);
  except
    on E: Exception do
      R := Guarded('', E);
  end;
  Emit(['format_settings', Name, CharField(DecSep), CharField(ThouSep), Curr, IntToStr(CurrFmt), IntToStr(NegFmt),
    Fmt, Args, R]);
end;

procedure FloatText(const Name, Value: string);
begin
  Emit(['float', Name, Value, FloatToStr(ParseFloat(Value), Settings)]);
end;

{ A format as a field: a NUL byte is written as the two characters "\0". }
function Shown(const S: string): string;
begin
  Result := StringReplace(S, #0, '\0', [rfReplaceAll]);
end;

function DateText(const Fmt, Value: string; const S: TFormatSettings): string;
begin
  try
    Result := FormatDateTime(Fmt, ParseDate(Value), S);
  except
    on E: Exception do
      Result := Guarded('', E);
  end;
end;

procedure D(const Name, Fmt, Value: string);
begin
  Emit(['datetime', Name, Shown(Fmt), Value, DateText(Fmt, Value, Settings)]);
end;

{ FormatDateTime with another long time format. }
procedure DL(const Name, LongTime, Fmt, Value: string);
var
  S: TFormatSettings;
begin
  S := Settings;
  S.LongTimeFormat := LongTime;
  Emit(['datetime_longtime', Name, Shown(LongTime), Shown(Fmt), Value, DateText(Fmt, Value, S)]);
end;

{ DecodeDate, DecodeTime and DayOfWeek of a value. }
procedure Dec(const Name, Value: string);
var
  V: TDateTime;
  Y, M, Dd, H, N, S, Z: Word;
begin
  V := ParseFloat(Value);
  DecodeDate(V, Y, M, Dd);
  DecodeTime(V, H, N, S, Z);
  Emit(['decode', Name, Value, Format('%d %d %d %d %d %d %d %d',
    [Y, M, Dd, H, N, S, Z, DayOfWeek(V)])]);
end;

{ EncodeDateTime of the parts; the result with 12 decimals. }
procedure Enc(const Name: string; Y, M, Dd, H, N, S, Z: Integer);
var
  R: string;
begin
  try
    R := FloatToStrF(EncodeDateTime(Y, M, Dd, H, N, S, Z), ffFixed, 18, 12, Settings);
  except
    on E: Exception do
      R := Guarded('', E);
  end;
  Emit(['encode', Name, Format('%d %d %d %d %d %d %d', [Y, M, Dd, H, N, S, Z]), R]);
end;

procedure IntDef(const Name, Text: string);
begin
  Emit(['strtointdef', Name, Text, IntToStr(StrToIntDef(Text, 7))]);
end;

procedure VarText(const Name, Arg: string);
var
  A: TArgs;
begin
  A := BuildArgs(Arg);
  Emit(['vartostr', Name, Arg, VarToStr(A[0].VVariant^)]);
end;

begin
  Settings := DefaultFormatSettings;
  Settings.DateSeparator := '-';
  Settings.TimeSeparator := ':';
  Settings.ShortDateFormat := 'yyyy-mm-dd';
  Settings.LongDateFormat := 'dddd, mmmm d, yyyy';
  Settings.ShortTimeFormat := 'hh:nn';
  Settings.LongTimeFormat := 'hh:nn:ss';
  Settings.DecimalSeparator := '.';
  Settings.ThousandSeparator := ',';
  Settings.TimeAMString := 'AM';
  Settings.TimePMString := 'PM';
  Settings.CurrencyString := '$';
  Settings.CurrencyFormat := 0;
  Settings.NegCurrFormat := 0;
  Settings.CurrencyDecimals := 2;
  DefaultFormatSettings := Settings;
  Obj := TObject.Create;

  { %d }
  F('d_plain', '%d', 'i:12');
  F('d_negative', '%d', 'i:-12');
  F('d_int32_min', '%d', 'i:-2147483648');
  F('d_int64', '%d', 'I:-9000000000');
  F('d_int64_min', '%d', 'I:-9223372036854775808');
  F('d_precision_pads', '%.5d', 'i:-12');
  F('d_precision_short', '%.2d', 'i:123456');
  F('d_precision_empty', '%.d', 'i:5');
  F('d_width', '%8d|', 'i:7');
  F('d_width_precision', '%8.3d|', 'i:7');
  F('d_left', '%-8d|', 'i:7');
  F('d_width_narrow', '%3d', 'i:123456');
  F('d_leading_zero_is_width', '%05d', 'i:3');
  F('d_upper_case', '%D', 'i:5');
  F('d_float_error', '%d', 'e:1.5');
  F('d_string_error', '%d', 's:a');
  F('d_boolean_error', '%d', 'b:1');
  F('d_char_error', '%d', 'c:a');
  F('d_variant_error', '%d', 'vI:12');
  { %u }
  F('u_negative_int32', '%u', 'i:-1');
  F('u_negative_int64', '%u', 'I:-1');
  F('u_int64_min', '%u', 'I:-9223372036854775808');
  F('u_precision', '%.4u', 'i:7');
  F('u_float_error', '%u', 'e:1');
  { %x }
  F('x_negative_int32', '%x', 'i:-1');
  F('x_negative_int64', '%x', 'I:-1');
  F('x_int32_min', '%x', 'i:-2147483648');
  F('x_precision', '%.4x', 'i:255');
  F('x_precision_negative', '%.10x', 'i:-1');
  F('x_upper_digits', '%x', 'i:48879');
  F('x_upper_case', '%X', 'i:255');
  F('x_int64', '%x', 'I:1250999896491');
  F('x_left', '%-6x|', 'i:255');
  F('x_float_error', '%x', 'e:1');
  { %e }
  F('e_default', '%e', 'e:1234.5');
  F('e_precision', '%.3e', 'e:1234.5');
  F('e_zero', '%e', 'e:0');
  F('e_negative_tiny', '%e', 'e:-1e-300');
  F('e_large', '%e', 'e:1e100');
  F('e_precision_zero', '%.0e', 'e:12345');
  F('e_precision_carry', '%.1e', 'e:9.96');
  F('e_round_half_up', '%.2e', 'e:0.125');
  F('e_width', '%12.3e|', 'e:-1.5');
  F('e_precision_cap', '%.20e', 'e:1');
  F('e_small', '%.4e', 'e:0.00001');
  F('e_upper_case', '%E', 'e:2.5');
  F('e_integer_error', '%e', 'i:1');
  F('e_infinity', '%e', 'e:inf');
  { %f }
  F('f_default', '%f', 'e:1234.5678');
  F('f_integral', '%f', 'e:1');
  F('f_half_up', '%.0f', 'e:2.5');
  F('f_half_up_odd', '%.0f', 'e:3.5');
  F('f_negative_to_zero', '%.0f', 'e:-0.4');
  F('f_negative_zero', '%.1f', 'e:-0.01');
  F('f_tiny_negative', '%f', 'e:-0.001');
  F('f_decimal_rounding', '%.2f', 'e:1.005');
  F('f_decimal_rounding2', '%.2f', 'e:2.675');
  F('f_exact_tie', '%.2f', 'e:0.125');
  F('f_large', '%f', 'e:1e20');
  F('f_width', '%8.3f|', 'e:-3.14159');
  F('f_left', '%-8.3f|', 'e:3.14159');
  F('f_width_precision', '%10.4f|', 'e:3.14159');
  F('f_star_precision', '%.*f', 'i:1|e:2.25');
  F('f_precision_cap', '%.20f', 'e:0.1');
  F('f_upper_case', '%F', 'e:1.5');
  F('f_integer_error', '%f', 'i:1');
  F('f_int64_error', '%f', 'I:5');
  F('f_variant_error', '%f', 'vE:12');
  F('f_infinity', '%f', 'e:inf');
  F('f_negative_infinity', '%f', 'e:-inf');
  F('f_nan', '%f', 'e:nan');
  F('f_infinity_width', '%6f|', 'e:inf');
  { %g }
  F('g_default', '%g', 'e:1234.5');
  F('g_below_1e4', '%g', 'e:0.00001');
  F('g_at_1e4', '%g', 'e:0.0001');
  F('g_small_digits', '%g', 'e:0.000123456');
  F('g_1e15', '%g', 'e:1e15');
  F('g_1e14', '%g', 'e:1e14');
  F('g_exponent_form', '%g', 'e:1.5e20');
  F('g_precision_exponent', '%.3g', 'e:1234.5');
  F('g_precision_rounds', '%.4g', 'e:1234.5');
  F('g_precision_two', '%.2g', 'e:123.456');
  F('g_precision_one', '%.1g', 'e:0.5');
  F('g_tenth', '%g', 'e:0.1');
  F('g_third', '%g', 'e:0.3333333333333333');
  F('g_negative_zero', '%g', 'e:-0');
  F('g_negative_small', '%g', 'e:-1e-10');
  F('g_eighteen_digits', '%g', 'e:123456789012345678');
  F('g_sixteen_digits', '%g', 'e:1234567890123456');
  F('g_tiny', '%g', 'e:1e-300');
  F('g_denormal', '%g', 'e:5e-324');
  F('g_max', '%g', 'e:1.7976931348623157e308');
  F('g_hundred_thousand', '%g', 'e:100000');
  F('g_width', '%10g|', 'e:0.5');
  F('g_upper_case', '%G', 'e:0.25');
  F('g_integer_error', '%g', 'i:12');
  F('g_nan', '%g', 'e:nan');
  { %n }
  F('n_default', '%n', 'e:1234567.891');
  F('n_precision_zero', '%.0n', 'e:-1234567.5');
  F('n_negative', '%n', 'e:-1234.5');
  F('n_below_thousand', '%n', 'e:0.5');
  F('n_carry', '%n', 'e:999.999');
  F('n_width', '%10n|', 'e:1234.5');
  F('n_precision', '%.1n', 'e:12.34');
  F('n_upper_case', '%N', 'e:1000');
  F('n_infinity', '%n', 'e:inf');
  F('n_integer_error', '%n', 'i:5');
  { %m }
  F('m_default', '%m', 'e:1234.5');
  F('m_negative', '%m', 'e:-1234.5');
  F('m_precision_zero', '%.0m', 'e:5');
  F('m_precision', '%.3m', 'e:1000000');
  F('m_left', '%-10m|', 'e:1');
  F('m_upper_case', '%M', 'e:2');
  F('m_integer_error', '%m', 'i:5');
  { %p }
  F('p_value', '%p', 'p:255');
  F('p_nil', '%p', 'p:0');
  F('p_width', '%20p|', 'p:4096');
  F('p_upper_case', '%P', 'p:1');
  F('p_integer_error', '%p', 'i:1');
  F('p_pchar_error', '%p', 'z:x');
  F('p_object_error', '%p', 'o:');
  { %s }
  F('s_ansi', '%s', 's:abc');
  F('s_pchar', '%s', 'z:pc');
  F('s_char', '%s', 'c:c');
  F('s_width_and_left', '%5s|%-5s|', 's:ab|s:cd');
  F('s_precision', '%.2s', 's:abcdef');
  F('s_precision_zero', '%5.s|', 's:abc');
  F('s_pchar_precision', '%.3s', 'z:abcdef');
  F('s_char_width', '%3s|', 'c:c');
  F('s_empty', '[%s]', 's:');
  F('s_variant_string', '%s', 'vS:str');
  F('s_variant_float', '%s', 'vE:3.5');
  F('s_variant_integer', '%s', 'vI:12');
  F('s_variant_boolean', '%s', 'vB:1');
  F('s_upper_case', '%S', 's:x');
  F('s_integer_error', '%s', 'i:1');
  F('s_boolean_error', '%s', 'b:1');
  F('s_class_error', '%s', 'k:');
  F('s_object_error', '%s', 'o:');
  F('s_pointer_error', '%s', 'p:0');
  F('s_float_error', '%s', 'e:1');
  { precisions beyond what a value can show are capped }
  F('s_precision_huge', '%.2000000s', 's:abc');
  F('s_precision_beyond_integer', '%.99999999999s', 's:abc');
  F('s_star_precision_huge', '%.*s', 'i:2000000|s:abc');
  F('e_precision_huge', '%.2000000e', 'e:1.5');
  F('f_precision_huge', '%.2000000f', 'e:1.5');
  F('g_precision_huge', '%.2000000g', 'e:1.5');
  F('n_precision_huge', '%.2000000n', 'e:1.5');
  F('m_precision_huge', '%.2000000m', 'e:1.5');
  { negative zero prints no sign }
  F('f_negative_zero_exact', '%f', 'e:-0');
  F('f_negative_zero_no_decimals', '%.0f', 'e:-0');
  F('n_negative_zero', '%n', 'e:-0');
  F('m_negative_zero', '%m', 'e:-0');
  F('e_negative_zero', '%.3e', 'e:-0');
  { index, "*" }
  F('index_swap', '%1:s %0:s %s', 's:a|s:b');
  F('index_reuse', '%0:s%0:s', 's:a');
  F('index_continues', '%2:d %0:d %d', 'i:1|i:2|i:3');
  F('index_continues_back', '%s %0:s %s', 's:a|s:b');
  F('index_out_of_range', '%3:s', 's:a');
  F('index_then_missing', '%2:s %s', 's:a|s:b|s:c');
  F('index_then_missing2', '%s%1:s%s', 's:a|s:b');
  F('index_left_width', '%0:-5d|', 'i:3');
  F('index_negative', '%-1:d', 'i:1');
  F('index_star', '%*:s', 'i:1|s:a|s:b');
  F('star_width', '%*d|', 'i:5|i:3');
  F('star_width_precision_left', '%-*.*d|', 'i:6|i:3|i:4');
  F('star_negative_width', '%*d|', 'i:-5|i:3');
  F('star_negative_precision', '%.*d|', 'i:-2|i:3');
  F('star_after_index', '%1:*d|', 'i:9|i:4|i:7');
  F('star_not_integer', '%*d', 'e:1|i:2');
  F('star_missing', '%*d', '');
  { literal text, %%, errors }
  F('percent_literal', '%%', '');
  F('percent_width', '%5%|', '');
  F('percent_after_value', '%d%%', 'i:5');
  F('plain_text', 'plain text', '');
  F('empty_format', '', 'i:1');
  F('extra_arguments', '%d', 'i:1|i:2');
  F('missing_argument', '%s %s', 's:a');
  F('no_arguments', '%s', '');
  F('trailing_percent', 'abc%', '');
  F('lone_percent', '%', '');
  F('unknown_directive', '%k', 'i:1');
  F('blank_flag', '% d', 'i:1');
  F('plus_flag', '%+d', 'i:1');
  F('cut_after_width', '%5', 'i:1');
  F('cut_after_dot', '%5.', 'i:1');

  { other separators and currency layouts }
  FS('comma_fixed', ',', '.', '$', 0, 0, '%f', 'e:1234.5');
  FS('comma_number', ',', '.', '$', 0, 0, '%n', 'e:1234567.5');
  FS('comma_general', ',', '.', '$', 0, 0, '%g', 'e:0.5');
  FS('comma_exponent', ',', '.', '$', 0, 0, '%.3e', 'e:1.5');
  FS('no_thousands', '.', #0, '$', 0, 0, '%n', 'e:1234567.5');
  FS('cur0', '.', ',', '$', 0, 0, '%m', 'e:1234.5');
  FS('cur1', '.', ',', '$', 1, 0, '%m', 'e:1234.5');
  FS('cur2', '.', ',', '$', 2, 0, '%m', 'e:1234.5');
  FS('cur3', '.', ',', 'EUR', 3, 0, '%m', 'e:1234.5');
  FS('neg0', '.', ',', '$', 0, 0, '%m', 'e:-1234.5');
  FS('neg1', '.', ',', '$', 0, 1, '%m', 'e:-1234.5');
  FS('neg2', '.', ',', '$', 0, 2, '%m', 'e:-1234.5');
  FS('neg3', '.', ',', '$', 0, 3, '%m', 'e:-1234.5');
  FS('neg4', '.', ',', '$', 0, 4, '%m', 'e:-1234.5');
  FS('neg5', '.', ',', '$', 0, 5, '%m', 'e:-1234.5');
  FS('neg6', '.', ',', '$', 0, 6, '%m', 'e:-1234.5');
  FS('neg7', '.', ',', '$', 0, 7, '%m', 'e:-1234.5');
  FS('neg8', '.', ',', '$', 0, 8, '%m', 'e:-1234.5');
  FS('neg9', '.', ',', '$', 0, 9, '%m', 'e:-1234.5');
  FS('neg10', '.', ',', '$', 0, 10, '%m', 'e:-1234.5');
  FS('neg11', '.', ',', '$', 0, 11, '%m', 'e:-1234.5');
  FS('neg12', '.', ',', '$', 0, 12, '%m', 'e:-1234.5');
  FS('neg13', '.', ',', '$', 0, 13, '%m', 'e:-1234.5');
  FS('neg14', '.', ',', '$', 0, 14, '%m', 'e:-1234.5');
  FS('neg15', '.', ',', '$', 0, 15, '%m', 'e:-1234.5');
  FS('neg_rounds_to_zero', '.', ',', '$', 0, 0, '%m', 'e:-0.001');
  FS('neg_zero', '.', ',', '$', 0, 0, '%.0m', 'e:-0');
  FS('neg_zero_parentheses', '.', ',', '$', 0, 4, '%m', 'e:-0');

  { FloatToStr }
  FloatText('zero', '0');
  FloatText('negative_zero', '-0');
  FloatText('one', '1');
  FloatText('negative', '-2.5');
  FloatText('tenth', '0.1');
  FloatText('third', '0.3333333333333333');
  FloatText('two_thirds', '0.6666666666666666');
  FloatText('hundred', '100');
  FloatText('e14', '1e14');
  FloatText('e15', '1e15');
  FloatText('e20_mantissa', '1.5e20');
  FloatText('at_1e4', '0.0001');
  FloatText('below_1e4', '0.00001');
  FloatText('below_1e4_digits', '0.0000123');
  FloatText('negative_small', '-2.5e-7');
  FloatText('eighteen_digits', '123456789012345678');
  FloatText('sixteen_digits', '1234567890123456');
  FloatText('fifteen_digits', '123456789012345');
  FloatText('rounds_to_fifteen', '0.1234567890123456');
  FloatText('max', '1.7976931348623157e308');
  FloatText('tiny', '1e-300');
  FloatText('date_like', '46088.5869102431');
  FloatText('nan', 'nan');
  FloatText('infinity', 'inf');
  FloatText('negative_infinity', '-inf');

  { FormatDateTime; 2026-03-07 is a Saturday }
  D('c', 'c', '2026-03-07T14:05:09.045');
  D('c_midnight', 'c', '2026-03-07T00:00:00.000');
  D('c_midnight_msecs', 'c', '2026-03-07T00:00:00.500');
  D('c_epoch_time_only', 'c', '1899-12-30T01:02:03.000');
  D('c_with_more', 'c mm', '2026-03-07T14:05:09.045');
  D('empty_is_c', '', '2026-03-07T14:05:09.045');
  D('days', 'd dd ddd dddd', '2026-03-07T14:05:09.045');
  D('ddddd', 'ddddd', '2026-03-07T14:05:09.045');
  D('dddddd', 'dddddd', '2026-03-07T14:05:09.045');
  D('ddddddd', 'ddddddd', '2026-03-07T14:05:09.045');
  D('day_two_digits', 'dd', '2026-03-17T14:05:09.045');
  D('era_letters', 'e ee g gg', '2026-03-07T14:05:09.045');
  D('months', 'm mm mmm mmmm', '2026-03-07T14:05:09.045');
  D('mmmmm', 'mmmmm', '2026-03-07T14:05:09.045');
  D('month_december', 'mm mmm mmmm', '2026-12-07T14:05:09.045');
  D('minutes_after_h_colon', 'h:m', '2026-03-07T14:05:09.045');
  D('minutes_after_hh_colon', 'hh:mm', '2026-03-07T14:05:09.045');
  D('minutes_after_hh_blank', 'hh mm', '2026-03-07T14:05:09.045');
  D('minutes_after_h_hyphen', 'h-m', '2026-03-07T14:05:09.045');
  D('minutes_after_quoted', 'hh" "mm', '2026-03-07T14:05:09.045');
  D('minutes_after_quoted_letter', 'hh:"x"mm', '2026-03-07T14:05:09.045');
  D('minutes_adjacent', 'hhmm', '2026-03-07T14:05:09.045');
  D('minutes_after_quote_pair', 'h''x''m', '2026-03-07T14:05:09.045');
  D('month_after_letter', 'hhxmm', '2026-03-07T14:05:09.045');
  D('minutes_mmm', 'hmmm', '2026-03-07T14:05:09.045');
  D('minutes_mmmm', 'h mmmm', '2026-03-07T14:05:09.045');
  D('month_after_seconds', 'hh:nn:ss mm', '2026-03-07T14:05:09.045');
  D('month_after_tt', 'tt mm', '2026-03-07T14:05:09.045');
  D('month_after_n', 'h:nn m', '2026-03-07T14:05:09.045');
  D('month_first', 'mm:ss', '2026-03-07T14:05:09.045');
  D('month_after_date', 'ddddd mm', '2026-03-07T14:05:09.045');
  D('long_time_mm', 'hh:mm:ss', '2026-03-07T14:05:09.045');
  D('short_hour_mm', 'h:mm:ss', '2026-03-07T14:05:09.045');
  D('n_nn', 'n nn', '2026-03-07T14:05:09.045');
  D('nnn', 'nnn', '2026-03-07T14:05:09.045');
  D('years', 'yy yyyy y yyy', '2026-03-07T14:05:09.045');
  D('yyyyy', 'yyyyy', '2026-03-07T14:05:09.045');
  D('year_one', 'yy yyyy', '0001-01-01T00:00:00.000');
  D('year_2000', 'yy', '2000-03-07T14:05:09.045');
  D('hours', 'h hh', '2026-03-07T14:05:09.045');
  D('hours_small', 'h hh', '2026-03-07T04:05:09.045');
  D('hhh', 'hhh', '2026-03-07T14:05:09.045');
  D('seconds', 's ss', '2026-03-07T14:05:09.045');
  D('sss', 'sss', '2026-03-07T14:05:09.045');
  D('msecs', 'z zz zzz', '2026-03-07T14:05:09.045');
  D('msecs_small', 'z zz zzz', '2026-03-07T14:05:09.005');
  D('msecs_large', 'z zz zzz', '2026-03-07T14:05:09.999');
  D('zzzz', 'zzzz', '2026-03-07T14:05:09.045');
  D('t', 't', '2026-03-07T14:05:09.045');
  D('tt', 'tt', '2026-03-07T14:05:09.045');
  D('am_pm_lower', 'am/pm', '2026-03-07T14:05:09.045');
  D('am_pm_upper', 'AM/PM', '2026-03-07T14:05:09.045');
  D('am_pm_mixed', 'Am/Pm', '2026-03-07T14:05:09.045');
  D('am_pm_morning', 'am/pm', '2026-03-07T09:05:09.045');
  D('a_p_lower', 'a/p', '2026-03-07T14:05:09.045');
  D('a_p_upper', 'A/P', '2026-03-07T09:05:09.045');
  D('ampm', 'ampm', '2026-03-07T14:05:09.045');
  D('ampm_morning', 'ampm', '2026-03-07T09:05:09.045');
  D('twelve_hour', 'hh am/pm', '2026-03-07T14:05:09.045');
  D('twelve_hour_midnight', 'h AM/PM', '2026-03-07T00:05:00.000');
  D('twelve_hour_noon', 'hh ampm', '2026-03-07T12:00:00.000');
  D('twelve_hour_evening', 'h a/p', '2026-03-07T23:00:00.000');
  D('twelve_hour_quoted_marker', 'h "am/pm"', '2026-03-07T23:00:00.000');
  D('twelve_hour_marker_after_hour', 'h h am/pm', '2026-03-07T23:00:00.000');
  D('incomplete_marker', 'am/p', '2026-03-07T14:05:09.045');
  D('lone_a', 'a', '2026-03-07T14:05:09.045');
  D('separators', 'yyyy/mm/dd hh:nn', '2026-03-07T14:05:09.045');
  D('short_date_parts', 'd/m/yy', '2026-03-07T14:05:09.045');
  D('quoted', '''quoted'' "dq" text', '2026-03-07T14:05:09.045');
  D('quoted_letters_kept', '"yyyy" ''hh''', '2026-03-07T14:05:09.045');
  D('unterminated_quote', '"unterminated', '2026-03-07T14:05:09.045');
  D('unknown_letters', 'q j k w x', '2026-03-07T14:05:09.045');
  D('unknown_upper', 'Q', '2026-03-07T14:05:09.045');
  D('other_characters', '-.,;#[]', '2026-03-07T14:05:09.045');
  D('upper_case_letters', 'YYYY-MM-DD HH:NN:SS.ZZZ', '2026-03-07T14:05:09.045');
  D('log_format', 'yyyy-mm-dd hh:mm:ss.zzz', '2026-03-07T14:05:09.045');
  D('before_epoch', 'yyyy-mm-dd hh:nn:ss.zzz', '-1.25');
  D('before_epoch_evening', 'yyyy-mm-dd hh:nn:ss.zzz', '-1.75');
  D('epoch_negative_fraction', 'yyyy-mm-dd hh:nn:ss.zzz', '-0.5');
  D('first_day', 'yyyy-mm-dd hh:nn:ss.zzz dddd', '-693593');
  D('last_millisecond', 'yyyy-mm-dd hh:nn:ss.zzz', '9999-12-31T23:59:59.999');
  D('rounds_to_next_day', 'yyyy-mm-dd hh:nn:ss.zzz', '0.99999999999');
  D('rounds_to_next_second', 'hh:nn:ss.zzz', '0.41666666666');
  D('rounds_down', 'hh:nn:ss.zzz', '0.4166666666');
  D('epoch_day_name', 'dddd', '0');
  { each level of nesting has its own 12-hour clock }
  D('marker_before_c', 'am/pm c', '2024-03-05T14:07:09.000');
  D('marker_after_c', 'c am/pm', '2024-03-05T14:07:09.000');
  D('marker_before_tt', 'a/p tt', '2024-03-05T14:07:09.000');
  D('marker_before_t_and_hour', 'ampm t hh', '2024-03-05T14:07:09.000');
  DL('long_time_marker_tt', 'hh:nn:ss am/pm', 'tt hh:nn', '2024-03-05T14:07:09.000');
  DL('long_time_marker_after', 'hh:nn:ss am/pm', 'hh:nn tt', '2024-03-05T14:07:09.000');
  DL('long_time_marker_c', 'hh:nn:ss am/pm', 'c', '2024-03-05T14:07:09.000');
  DL('long_time_marker_hour_c', 'hh:nn:ss am/pm', 'hh c hh', '2024-03-05T14:07:09.000');
  DL('long_time_marker_outer', 'hh:nn:ss', 'am/pm tt', '2024-03-05T14:07:09.000');
  { a NUL ends a format, also one of the settings }
  D('nul_ends_format', 'yyyy'#0'mm', '2024-03-05T14:07:09.000');
  D('nul_first', #0'yyyy', '2024-03-05T14:07:09.000');
  D('nul_hides_marker', 'hh'#0'am/pm', '2024-03-05T14:07:09.000');
  DL('nul_in_long_time', 'hh'#0':nn', 'c', '2024-03-05T14:07:09.000');
  { before 0001-01-01: year, month and day 0 }
  D('before_year_one', 'yyyy-mm-dd hh:nn:ss.zzz', '-693594.5');
  D('before_year_one_c', 'c', '-700000.25');
  D('before_year_one_names', 'yy/m/d [ddd|dddd|mmm|mmmm]', '-693595');
  D('year_one_noon', 'yyyy-mm-dd hh:nn dddd', '-693593.5');
  { a negative value half a millisecond short of a midnight rounds to it, away from the epoch }
  D('negative_rounds_to_midnight', 'yyyy-mm-dd hh:nn:ss.zzz dddd', '-1.9999999999');
  D('negative_rounds_to_midnight_near_epoch', 'yyyy-mm-dd hh:nn:ss.zzz dddd', '-0.9999999999');
  D('negative_just_past_midnight', 'yyyy-mm-dd hh:nn:ss.zzz dddd', '-2.00000000001');

  { DecodeDate, DecodeTime, DayOfWeek }
  Dec('epoch', '0');
  Dec('before_epoch', '-1.25');
  Dec('before_epoch_evening', '-1.75');
  Dec('negative_fraction', '-0.5');
  Dec('rounds_to_next_day', '0.99999999999');
  Dec('before_epoch_rounds_up', '-1.99999999999');
  Dec('first_day', '-693593');
  Dec('last_day', '2958465.99999999');
  Dec('leap_day_1900_absent', '60');
  Dec('march_1900', '61');
  Dec('leap_day_2000', '36585');
  Dec('ordinary', '46088.5869102431');
  Dec('half_millisecond', '0.0000000057870');
  Dec('negative_rounds_to_midnight_near_epoch', '-0.9999999999');
  Dec('before_year_one', '-693594');
  Dec('before_year_one_noon', '-693594.5');
  Dec('long_before_year_one', '-700000.25');
  Dec('year_one_noon', '-693593.5');

  { EncodeDateTime }
  Enc('epoch', 1899, 12, 30, 0, 0, 0, 0);
  Enc('ordinary', 2026, 3, 7, 14, 5, 9, 45);
  Enc('before_epoch', 1899, 12, 29, 6, 0, 0, 0);
  Enc('before_epoch_evening', 1899, 12, 29, 18, 0, 0, 0);
  Enc('first_day', 1, 1, 1, 0, 0, 0, 0);
  Enc('last_millisecond', 9999, 12, 31, 23, 59, 59, 999);
  Enc('leap_day', 2000, 2, 29, 0, 0, 0, 0);
  Enc('no_leap_day', 2026, 2, 29, 0, 0, 0, 0);
  Enc('no_leap_day_1900', 1900, 2, 29, 0, 0, 0, 0);
  Enc('month_13', 2026, 13, 1, 0, 0, 0, 0);
  Enc('month_0', 2026, 0, 1, 0, 0, 0, 0);
  Enc('day_0', 2026, 1, 0, 0, 0, 0, 0);
  Enc('day_32', 2026, 1, 32, 0, 0, 0, 0);
  Enc('year_0', 0, 1, 1, 0, 0, 0, 0);
  Enc('year_10000', 10000, 1, 1, 0, 0, 0, 0);
  Enc('hour_24', 2026, 1, 1, 24, 0, 0, 0);
  Enc('minute_60', 2026, 1, 1, 0, 60, 0, 0);
  Enc('second_60', 2026, 1, 1, 0, 0, 60, 0);
  Enc('msec_1000', 2026, 1, 1, 0, 0, 0, 1000);
  Enc('negative_hour', 2026, 1, 1, -1, 0, 0, 0);

  { StrToIntDef (default 7) }
  IntDef('decimal', '12');
  IntDef('negative', '-12');
  IntDef('plus', '+5');
  IntDef('leading_blank', ' 5');
  IntDef('trailing_blank', '5 ');
  IntDef('empty', '');
  IntDef('sign_only', '-');
  IntDef('letters', 'abc');
  IntDef('trailing_letter', '12a');
  IntDef('int32_max', '2147483647');
  IntDef('int32_min', '-2147483648');
  IntDef('overflow_by_one', '2147483648');
  IntDef('overflow', '99999999999');
  IntDef('overflow_negative', '-99999999999');
  IntDef('overflow_64_bit', '99999999999999999999');
  IntDef('dollar_hex', '$10');
  IntDef('dollar_hex_lower', '$ff');
  IntDef('dollar_hex_negative', '-$10');
  IntDef('dollar_only', '$');
  IntDef('c_hex', '0x10');
  IntDef('c_hex_upper', '0X1F');
  IntDef('c_hex_only', '0x');
  IntDef('x_hex', 'x10');
  IntDef('hex_all_bits', '$FFFFFFFF');
  IntDef('hex_sign_bit', '$80000000');
  IntDef('hex_overflow', '$100000000');
  IntDef('percent_binary', '%10');
  IntDef('ampersand_octal', '&10');
  IntDef('leading_zeros', '0012');
  IntDef('double_sign', '--5');

  { VarToStr }
  VarText('string', 'vS:text');
  VarText('empty_string', 'vS:');
  VarText('integer', 'vI:-42');
  VarText('float', 'vE:2.5');
  VarText('float_tenth', 'vE:0.1');
  VarText('float_small', 'vE:0.00001');
  VarText('boolean_true', 'vB:1');
  VarText('boolean_false', 'vB:0');
  VarText('date_time', 'vD:2026-03-07T14:05:09.045');
  VarText('date_midnight', 'vD:2026-03-07T00:00:00.000');
end.
