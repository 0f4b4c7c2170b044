#!/usr/bin/perl
# Reads a mail's headers with Perl's Email::MIME, a second mail reader beside
# read_headers.py, for the sending tests.
#
# Usage: read_headers.pl FILE. Prints one line per value, "key <tab> hex of
# its UTF-8 text", the keys of read_headers.py with "perl-" in front:
#   perl-subject   the subject (header_str: encoded words decoded)
#   perl-from, perl-reply-to, perl-to
#                  one line per address: "Display <address>" or the address
#                  alone, the display name with its encoded words decoded
use strict;
use warnings;
use Email::MIME;
use Encode qw(encode);

sub put {
    my ($key, $text) = @_;
    print $key, "\t", unpack("H*", encode("UTF-8", $text)), "\n";
}

open(my $file, '<:raw', $ARGV[0]) or die "$ARGV[0]: $!";
my $raw = do { local $/; <$file> };
my $mail = Email::MIME->new($raw);
my $subject = $mail->header_str('Subject');
put('perl-subject', defined $subject ? $subject : '');
for my $name ('From', 'Reply-To', 'To') {
    next unless defined $mail->header_raw($name);
    for my $a ($mail->header_as_obj($name)->addresses) {
        my $phrase = $a->phrase;
        put('perl-' . lc($name), defined $phrase && $phrase ne '' ? "$phrase <" . $a->address . ">" : $a->address);
    }
}
